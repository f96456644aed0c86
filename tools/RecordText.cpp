/*
 * Parses and rebuilds key=value record text, keeping keys in first-seen order in a vector that
 * each lookup searches linearly. The constructor passes every line through set, so lines that set
 * refuses are dropped silently; text writes the remaining entries back one per line.
 */
#include "RecordText.h"

#include <sstream>

namespace corvtools {

RecordText::RecordText(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Drops a trailing carriage return so that CRLF text yields the same values as LF text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // The error is discarded, so a line such as "a=b#c" is simply skipped.
    std::string error;
    set(line.substr(0, eq), line.substr(eq + 1), &error);
  }
}

bool RecordText::set(const std::string& key, const std::string& value, std::string* error) {
  if (key.empty() || key.find_first_of("=#[\r\n") != std::string::npos) {
    *error = "a record key may not be empty nor hold \"=\", \"#\", \"[\" or a line break: \"" + key + "\"";
    return false;
  }
  if (value.find_first_of("#\r\n") != std::string::npos) {
    *error = "the value of " + key + " may not hold \"#\" or a line break";
    return false;
  }
  // A repeated key, such as "a=1" then "a=2", keeps a's first position and ends with value 2.
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = value;
      return true;
    }
  }
  entries_.emplace_back(key, value);
  return true;
}

std::string RecordText::get(const std::string& key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return entry.second;
  }
  return std::string();
}

bool RecordText::has(const std::string& key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return true;
  }
  return false;
}

std::string RecordText::text() const {
  std::string text;
  for (const auto& entry : entries_) text += entry.first + "=" + entry.second + "\n";
  return text;
}

}  // namespace corvtools
