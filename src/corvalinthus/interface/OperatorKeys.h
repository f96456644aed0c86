// The operator configuration keys the engine itself reads (or writes into an
// operator's record), in one table: the node warns about the other keys of a
// record when it loads the operator (a misspelled engine key otherwise
// silently keeps its default), and the documentation test checks that every
// key of the table, and every key the sources read, is documented.
//
// Keys outside the table stay accepted: an operator may read keys of its
// own. A key read anywhere in the engine belongs in the table.
//
// Stateless; every function may run on any thread.
#ifndef CORVALINTHUS_INTERFACE_OPERATORKEYS_H_
#define CORVALINTHUS_INTERFACE_OPERATORKEYS_H_

#include <string>
#include <vector>

namespace core {
namespace util {
class Config;
}  // namespace util
}  // namespace core

namespace corvalinthus {
namespace interface {

class OperatorKeys {
 public:
  // Every engine key, sorted.
  static const std::vector<std::string>& names();
  static bool isEngineKey(const std::string& key);
  // The engine key closest to `key` by edit distance, letters compared
  // without case first (so "checkpointEpochLength" finds
  // "checkPointEpochLength").
  static std::string nearest(const std::string& key);
  // The keys of a record that are not engine keys, in the record's order.
  static std::vector<std::string> unknownKeys(core::util::Config* record);
  // The warning for one such key of operator `operatorName`.
  static std::string unknownKeyWarning(const std::string& operatorName, const std::string& key);
};

}  // namespace interface
}  // namespace corvalinthus

#endif  // CORVALINTHUS_INTERFACE_OPERATORKEYS_H_
