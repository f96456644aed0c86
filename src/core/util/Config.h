// A string-keyed table of settings: the node configuration file, the node and
// operator records kept in the coordination service, operator parameters and
// the manager's records. Read from a file or from text in memory in the
// configuration-file syntax (lines "name = value", "#" starts a comment
// anywhere in a line, "[section]" prefixes the names that follow with
// "section.", a later line with the same name wins), written back as a sorted
// "key=value\n" list that the same reader accepts.
//
// Ownership: the table owns every value it holds. setValue() takes the value
// and deletes the one it replaces; pointers returned by getValue() stay owned
// by the table and are valid until that key is set again or the table is
// deleted.
//
// Threads: no lock. A table is created, filled and read by one thread at a
// time; a table passed to another thread is handed over, not shared.
#ifndef CORE_UTIL_CONFIG_H_
#define CORE_UTIL_CONFIG_H_

#include <stdint.h>

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "core/lang/String.h"

namespace core {
namespace util {

class Config {
 public:
  Config();
  // Reads the file filename. Throws core::io::IOException* when the file
  // cannot be opened or read (a directory, say) or has a syntax error.
  // sectionFilter may be null.
  Config(core::lang::String* filename, core::lang::String* sectionFilter);
  // Reads the NUL-terminated text configFileContent; errors as above.
  Config(char* configFileContent, core::lang::String* sectionFilter);
  virtual ~Config();

  void setValue(std::string key, core::lang::String* value);
  // Null when the key is absent.
  core::lang::String* getValue(std::string key);
  bool exists(std::string key);
  // Every key, in bytewise order.
  std::vector<std::string> keys() const;

  // Absent key: the default (0 without one). Present: the whole text is
  // converted with boost::lexical_cast, whose bad_lexical_cast reaches the
  // caller when the text is not exactly a number of that type.
  int getValueAsInt(std::string key);
  int getValueAsInt(std::string key, int defaultValue);
  int64_t getValueAsInt64(std::string key);
  int64_t getValueAsInt64(std::string key, int64_t defaultValue);
  double getValueAsDouble(std::string key);
  double getValueAsDouble(std::string key, double defaultValue);
  long getValueAsLong(std::string key);
  long getValueAsLong(std::string key, long defaultValue);
  // A setting that must be a decimal integer from min to max: absent, the
  // default (not checked); present, the whole text is that number or the
  // call throws core::lang::RuntimeException* with a text naming the key,
  // the value and the range. For settings read from outside (command line,
  // node configuration), where a bad value must stop the node cleanly.
  static int parseIntSetting(const std::string& key, const std::string& text, int min, int max);
  // The same check without the exception, for numbers read from records
  // that the caller skips or refuses in its own words: true and *value set
  // when text is exactly a decimal integer from min to max.
  static bool parseInt(const std::string& text, int min, int max, int* value);
  int getSettingAsInt(std::string key, int defaultValue, int min, int max);

  // True for "true" or "yes" in any case, or "1"; other text is false. An
  // absent key gives false (or the default) and stays absent.
  bool getValueAsBool(std::string key);
  bool getValueAsBool(std::string key, bool defaultValue);

  // key + "=" + value + "\n" for every entry in ascending key order, as a
  // new NUL-terminated array the caller deletes (delete[]). Throws
  // core::io::IOException* rather than write a line that would read back as
  // something else: an empty key, a key holding CR, LF, NUL, "=", "#" or "[",
  // or a value holding CR, LF, NUL or "#", or either beginning or ending with a
  // blank (space or tab), which the reader would trim.
  char* getKeyValuePairsList();

  // Copies every entry of config into this table; its entries replace ours
  // with the same key. config keeps its own values.
  void merge(Config* config);

 private:
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Fills parameters from in; on a syntax or read error nothing is kept.
  // fileName names the file in the read error's reason.
  void read(std::istream& in, core::lang::String* sectionFilter, const std::string& fileName);

  template <typename T>
  T getValueAs(const std::string& key, T defaultValue);

  // Ordered by the bytewise order of the keys, so the written list is sorted.
  std::map<std::string, core::lang::String*> parameters;
};

}  // namespace util
}  // namespace core

#endif  // CORE_UTIL_CONFIG_H_
