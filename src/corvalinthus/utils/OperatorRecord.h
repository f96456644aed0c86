// The control API's record of one operator that takes part in a wiring: the
// operators it receives events from (upstream) and those it sends events to
// (downstream). Created when an operator is first wired (or when the wiring
// is restored from the coordination service) and deleted when its last
// wiring is removed.
//
// Ownership: the record owns both sets; the getters return the sets
// themselves, for the owner of the record to change.
//
// Threads: none of its own; the control API changes records under its
// transactionLock, the coordination client fills them while the control API
// is being built.
#ifndef CORVALINTHUS_UTILS_OPERATORRECORD_H_
#define CORVALINTHUS_UTILS_OPERATORRECORD_H_

#include <set>

namespace corvalinthus {
namespace utils {

class OperatorRecord {
 public:
  OperatorRecord();
  virtual ~OperatorRecord();

  std::set<int>* getUpstreamOperatorSet() { return upstreamOperators; }
  std::set<int>* getDownstreamOperatorSet() { return downstreamOperators; }

 private:
  OperatorRecord(const OperatorRecord&) = delete;
  OperatorRecord& operator=(const OperatorRecord&) = delete;

  std::set<int>* upstreamOperators;
  std::set<int>* downstreamOperators;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_OPERATORRECORD_H_
