// The text form of a node or operator record: "key=value" lines, as the
// engine reads and writes them. Keys keep their first order; setting a key
// that exists replaces its value in place.
//
// A plain value object; one thread at a time.
#ifndef CORVALINTHUS_TOOLS_RECORDTEXT_H_
#define CORVALINTHUS_TOOLS_RECORDTEXT_H_

#include <string>
#include <utility>
#include <vector>

namespace corvtools {

class RecordText {
 public:
  RecordText() = default;
  // Lines without "=" and empty lines are skipped.
  explicit RecordText(const std::string& text);

  // False (and the record unchanged) when the key is empty or holds "=",
  // "#", "[" or a line break, or the value holds a line break or "#": the
  // engine would read such a record back cut.
  bool set(const std::string& key, const std::string& value, std::string* error);
  // "" when the key is not set.
  std::string get(const std::string& key) const;
  bool has(const std::string& key) const;
  std::string text() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace corvtools

#endif  // CORVALINTHUS_TOOLS_RECORDTEXT_H_
