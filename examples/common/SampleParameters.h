// The parameters of a sample operator, parsed from the bytes handed to
// Operator::init.
//
// Format: text of name=value entries separated by blanks, tabs, newlines,
// "," or ";"; the text ends at the given size or at its first NUL byte. A
// later entry for the same name replaces an earlier one. An entry without
// "=", a name the sample does not know and a number that does not parse
// whole or lies outside its range are reported on standard error and
// ignored (the default stays): init has no way to refuse its operator.
//
// Header only. The object keeps its own copy of the entries; it is built and
// read in init, by the one thread that runs it.
#ifndef CORVALINTHUS_EXAMPLES_SAMPLEPARAMETERS_H_
#define CORVALINTHUS_EXAMPLES_SAMPLEPARAMETERS_H_

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>

namespace sample {

class SampleParameters {
 public:
  // `known` lists the names the sample reads; `sample` names it in reports.
  SampleParameters(const char* sample, const char* bytes, int size, std::initializer_list<const char*> known)
      : sample(sample) {
    std::string text;
    if (bytes != nullptr && size > 0) text.assign(bytes, strnlen(bytes, static_cast<size_t>(size)));
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find_first_of(" \t\r\n,;", at);
      if (end == std::string::npos) end = text.size();
      std::string entry = text.substr(at, end - at);
      at = end + 1;
      if (entry.empty()) continue;
      size_t eq = entry.find('=');
      std::string name = entry.substr(0, eq);
      bool isKnown = false;
      for (const char* k : known) isKnown = isKnown || name == k;
      if (eq == std::string::npos || !isKnown) {
        report("ignores parameter entry \"" + entry + "\"");
        continue;
      }
      values[name] = entry.substr(eq + 1);
    }
  }

  std::string getText(const char* name, const std::string& defaultValue) const {
    auto it = values.find(name);
    return it == values.end() ? defaultValue : it->second;
  }

  // A file path in which every "{slice}" is replaced by `sliceId`.
  std::string getPath(const char* name, int sliceId) const {
    std::string path = getText(name, "");
    const std::string slice = "{slice}";
    for (size_t at = path.find(slice); at != std::string::npos; at = path.find(slice, at)) {
      path.replace(at, slice.size(), std::to_string(sliceId));
    }
    return path;
  }

  // A decimal integer in [min, max]; anything else keeps the default.
  int64_t getInt(const char* name, int64_t defaultValue, int64_t min, int64_t max) const {
    auto it = values.find(name);
    if (it == values.end()) return defaultValue;
    const char* text = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < min || value > max) {
      report("ignores " + it->first + "=" + it->second + " (an integer from " + std::to_string(min) + " to " +
             std::to_string(max) + ")");
      return defaultValue;
    }
    return value;
  }

 private:
  void report(const std::string& what) const { fprintf(stderr, "%s %s\n", sample, what.c_str()); }

  const char* sample;
  std::map<std::string, std::string> values;
};

}  // namespace sample

#endif  // CORVALINTHUS_EXAMPLES_SAMPLEPARAMETERS_H_
