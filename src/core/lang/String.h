// An owned, NUL-terminated byte string. Created on the heap and passed by
// pointer; whoever holds the pointer last deletes it. Never copied by value.
// `len` counts the terminating NUL, so the empty string has length 1.
// Not thread-safe; one owner at a time.
#ifndef CORE_LANG_STRING_H_
#define CORE_LANG_STRING_H_

#include <string>

namespace core {
namespace lang {

class String {
 public:
  // Strict weak order for ordered containers keyed by String*.
  struct Comparator {
    bool operator()(String* a, String* b) const { return a->compareTo(b) < 0; }
  };

  String();
  explicit String(std::string text);
  virtual ~String();

  // A new array of text.size() + 1 bytes holding text and a NUL; the caller
  // owns it (delete[]).
  static char* getNullTerminatedArray(std::string text);

  char* getBytes() { return bytes; }
  int getLength() { return len; }
  // Bytewise over min(len, other->len) bytes, then the shorter first.
  int compareTo(String* other);
  // As strcmp of bytes with text.
  int compareTo(char* text);
  void toUpperCase();

  // Writes one length byte (len - 1) and the text without NUL at
  // buffer + offset; returns len. length is the room available: -1, with
  // nothing written, when it is below len or the text is longer than the
  // 127 bytes the length byte can state.
  int serialize(char* buffer, int offset, int length);
  // Reads the serialize() form; -1 (string unchanged) when malformed or
  // when fewer than len bytes are available; else returns len.
  int deserialize(char* buffer, int offset, int length);

 private:
  String(const String&) = delete;
  String& operator=(const String&) = delete;

  int len;
  char* bytes;
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_STRING_H_
