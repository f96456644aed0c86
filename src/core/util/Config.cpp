#include "core/util/Config.h"

#include <string.h>
#include <strings.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/program_options/detail/config_file.hpp>
#include <boost/program_options/errors.hpp>

#include "core/io/IOException.h"
#include "core/lang/RuntimeException.h"

namespace core {
namespace util {

namespace {

// Shows a key inside an error text without letting its line breaks through.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

bool containsAny(const char* text, size_t length, const char* bytes, size_t count) {
  for (size_t i = 0; i < length; ++i) {
    if (memchr(bytes, text[i], count) != nullptr) return true;
  }
  return false;
}

// The reader trims blanks around names and values, so text that begins or
// ends with one would read back shorter.
bool blankAtEdge(const char* text, size_t length) {
  return length > 0 && (text[0] == ' ' || text[0] == '\t' || text[length - 1] == ' ' || text[length - 1] == '\t');
}

}  // namespace

Config::Config() {}

Config::Config(core::lang::String* filename, core::lang::String* sectionFilter) {
  std::string name(filename->getBytes(), static_cast<size_t>(filename->getLength() - 1));
  std::ifstream in(name.c_str(), std::ios::in | std::ios::binary);
  if (!in.is_open()) throw new core::io::IOException("Could not open config file: " + name);
  read(in, sectionFilter, name);
}

Config::Config(char* configFileContent, core::lang::String* sectionFilter) {
  std::istringstream in{std::string(configFileContent)};
  read(in, sectionFilter, std::string());
}

Config::~Config() {
  for (auto& entry : parameters) delete entry.second;
}

void Config::read(std::istream& in, core::lang::String* sectionFilter, const std::string& fileName) {
  // Parsed into a private map first so that a syntax error further down
  // leaves nothing half-read behind.
  std::map<std::string, std::unique_ptr<core::lang::String>> parsed;
  std::string filter;
  if (sectionFilter != nullptr) {
    filter.assign(sectionFilter->getBytes(), static_cast<size_t>(sectionFilter->getLength() - 1));
  }
  try {
    std::set<std::string> allowed{"*"};
    boost::program_options::detail::config_file_iterator it(in, allowed), end;
    for (; it != end; ++it) {
      std::string key = it->string_key;
      std::string value = it->value.empty() ? std::string() : it->value.front();
      if (sectionFilter != nullptr) {
        // Drop the filter and the separator after it; a key that is the
        // filter itself (or the filter and separator only) has no name left
        // and is skipped.
        if (key.compare(0, filter.size(), filter) != 0 || key.size() <= filter.size() + 1) continue;
        key.erase(0, filter.size() + 1);
      }
      parsed[key].reset(new core::lang::String(value));
    }
  } catch (const boost::program_options::invalid_config_file_syntax& e) {
    // The library's own message substitutes the line into its template
    // until no placeholder is left, so a line that itself holds the
    // placeholder text would never end: the message is built here.
    if (e.kind() == boost::program_options::invalid_syntax::unrecognized_line ||
        e.tokens().find('%') != std::string::npos) {
      throw new core::io::IOException("the options configuration file contains an invalid line '" + e.tokens() + "'");
    }
    throw new core::io::IOException(e.what());
  } catch (const boost::program_options::error& e) {
    throw new core::io::IOException(e.what());
  }
  // A read error (a directory, a failing disk) ends the iteration like the
  // end of the file would; it must not pass for an empty or short file.
  if (in.bad()) throw new core::io::IOException("Could not open config file: " + fileName);
  for (auto& entry : parsed) setValue(entry.first, entry.second.release());
}

void Config::setValue(std::string key, core::lang::String* value) {
  auto it = parameters.find(key);
  if (it == parameters.end()) {
    parameters.emplace(std::move(key), value);
  } else if (it->second != value) {
    delete it->second;
    it->second = value;
  }
}

core::lang::String* Config::getValue(std::string key) {
  auto it = parameters.find(key);
  return it == parameters.end() ? nullptr : it->second;
}

bool Config::exists(std::string key) { return parameters.find(key) != parameters.end(); }

template <typename T>
T Config::getValueAs(const std::string& key, T defaultValue) {
  core::lang::String* value = getValue(key);
  if (value == nullptr) return defaultValue;
  return boost::lexical_cast<T>(value->getBytes(), static_cast<size_t>(value->getLength() - 1));
}

int Config::getValueAsInt(std::string key) { return getValueAs<int>(key, 0); }
int Config::getValueAsInt(std::string key, int defaultValue) { return getValueAs<int>(key, defaultValue); }
int64_t Config::getValueAsInt64(std::string key) { return getValueAs<int64_t>(key, 0); }
int64_t Config::getValueAsInt64(std::string key, int64_t defaultValue) {
  return getValueAs<int64_t>(key, defaultValue);
}
double Config::getValueAsDouble(std::string key) { return getValueAs<double>(key, 0.0); }
double Config::getValueAsDouble(std::string key, double defaultValue) {
  return getValueAs<double>(key, defaultValue);
}
long Config::getValueAsLong(std::string key) { return getValueAs<long>(key, 0L); }
long Config::getValueAsLong(std::string key, long defaultValue) { return getValueAs<long>(key, defaultValue); }

bool Config::parseInt(const std::string& text, int min, int max, int* value) {
  // Digits with an optional sign, nothing else: no blanks, no hex, no
  // fraction. Overlong texts cannot be an int and are not accumulated.
  size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (text.size() <= start || text.size() - start > 10) return false;
  long long parsed = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    parsed = parsed * 10 + (text[i] - '0');
  }
  if (text[0] == '-') parsed = -parsed;
  if (parsed < min || parsed > max) return false;
  *value = static_cast<int>(parsed);
  return true;
}

int Config::parseIntSetting(const std::string& key, const std::string& text, int min, int max) {
  int value = 0;
  if (!parseInt(text, min, max, &value)) {
    throw new core::lang::RuntimeException("Invalid value \"" + printable(text) + "\" for setting " + key +
                                           ": expected an integer from " + std::to_string(min) + " to " +
                                           std::to_string(max));
  }
  return value;
}

int Config::getSettingAsInt(std::string key, int defaultValue, int min, int max) {
  core::lang::String* value = getValue(key);
  if (value == nullptr) return defaultValue;
  return parseIntSetting(key, std::string(value->getBytes(), static_cast<size_t>(value->getLength() - 1)), min,
                         max);
}

bool Config::getValueAsBool(std::string key) { return getValueAsBool(std::move(key), false); }

bool Config::getValueAsBool(std::string key, bool defaultValue) {
  core::lang::String* value = getValue(key);
  if (value == nullptr) return defaultValue;
  const char* text = value->getBytes();
  size_t length = static_cast<size_t>(value->getLength() - 1);
  return (length == 4 && strncasecmp(text, "true", 4) == 0) || (length == 3 && strncasecmp(text, "yes", 3) == 0) ||
         (length == 1 && text[0] == '1');
}

std::vector<std::string> Config::keys() const {
  std::vector<std::string> all;
  for (const auto& entry : parameters) all.push_back(entry.first);
  return all;
}

char* Config::getKeyValuePairsList() {
  // A line break in a key or value would start a line of its own, "=" in a
  // key would move the split, "#" (in a key or a value) would cut the rest
  // off, "[" in a key could turn the
  // line into a section, a NUL would end the text early, and a blank at
  // either end would be trimmed away (a section name read as "[ s]" keeps
  // its blank inside the key).
  static const char kKeyForbidden[] = {'\r', '\n', '\0', '=', '#', '['};
  static const char kValueForbidden[] = {'\r', '\n', '\0', '#'};
  size_t total = 0;
  for (auto& entry : parameters) {
    const std::string& key = entry.first;
    if (key.empty()) throw new core::io::IOException("Config key is empty and cannot be written");
    if (containsAny(key.data(), key.size(), kKeyForbidden, sizeof kKeyForbidden)) {
      throw new core::io::IOException("Config key contains a line break, NUL, \"=\", \"#\" or \"[\" and cannot be written: " +
                                      printable(key));
    }
    if (blankAtEdge(key.data(), key.size())) {
      throw new core::io::IOException("Config key begins or ends with a blank and cannot be written: " + printable(key));
    }
    core::lang::String* value = entry.second;
    size_t valueLength = static_cast<size_t>(value->getLength() - 1);
    if (containsAny(value->getBytes(), valueLength, kValueForbidden, sizeof kValueForbidden)) {
      throw new core::io::IOException("Config value of key " + key +
                                      " contains a line break, NUL or \"#\" and cannot be written");
    }
    if (blankAtEdge(value->getBytes(), valueLength)) {
      throw new core::io::IOException("Config value of key " + key + " begins or ends with a blank and cannot be written");
    }
    total += key.size() + 1 + valueLength + 1;
  }
  char* text = new char[total + 1];
  char* p = text;
  for (auto& entry : parameters) {
    memcpy(p, entry.first.data(), entry.first.size());
    p += entry.first.size();
    *p++ = '=';
    size_t valueLength = static_cast<size_t>(entry.second->getLength() - 1);
    memcpy(p, entry.second->getBytes(), valueLength);
    p += valueLength;
    *p++ = '\n';
  }
  *p = '\0';
  return text;
}

void Config::merge(Config* config) {
  if (config == this) return;
  for (auto& entry : config->parameters) {
    core::lang::String* value = entry.second;
    setValue(entry.first,
             new core::lang::String(std::string(value->getBytes(), static_cast<size_t>(value->getLength() - 1))));
  }
}

}  // namespace util
}  // namespace core
