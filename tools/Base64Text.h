// Base64 (standard alphabet) of bytes as text and back, as node records keep
// binary settings such as managerParameters: the engine stores them without
// their trailing "=", so decoding accepts text with or without it.
//
// Stateless; any thread.
#ifndef CORVALINTHUS_TOOLS_BASE64TEXT_H_
#define CORVALINTHUS_TOOLS_BASE64TEXT_H_

#include <string>

namespace corvtools {

class Base64Text {
 public:
  // Without trailing "=".
  static std::string encode(const std::string& bytes);
  // False when text holds a character outside the alphabet.
  static bool decode(const std::string& text, std::string* bytes);

 private:
  Base64Text() = delete;
};

}  // namespace corvtools

#endif  // CORVALINTHUS_TOOLS_BASE64TEXT_H_
