// Small text helpers shared by tests that write node records and read node
// logs: the stored form of manager parameters, a text's lines, and the end
// of a log for failure messages.
#ifndef CORVALINTHUS_TESTS_SUPPORT_STOREDTEXT_H_
#define CORVALINTHUS_TESTS_SUPPORT_STOREDTEXT_H_

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/Base64.h"
#include "corvalinthus/Buffer.h"

namespace corvtest {

// The manager parameters as a node record keeps them: Base64 without its
// trailing "=".
inline std::string storedParameters(const std::string& bytes) {
  std::string copy(bytes);
  corvalinthus::Buffer in(&copy[0], static_cast<int>(copy.size()));
  std::unique_ptr<corvalinthus::Buffer> out(core::util::Base64::encode(&in));
  std::string text(static_cast<char*>(out->getData()), out->getSize());
  delete[] static_cast<char*>(out->getData());
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The last count lines of a node log without its heartbeat lines.
inline std::string tailOf(const std::string& text, size_t count = 40) {
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(text)) {
    if (line.find("Heart beat") == std::string::npos) lines.push_back(line);
  }
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_STOREDTEXT_H_
