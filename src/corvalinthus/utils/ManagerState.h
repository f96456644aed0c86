// The manager's view of the system, kept by the control API: the operators
// created through it, which operators are wired to which, where every
// deployed slice runs (operator id -> node id -> slice id -> slice uids;
// replicas of one slice id share the innermost set) and a record per known
// slice uid.
//
// Ownership: the four containers (and every level and record in them) are
// created and deleted by the control API; this object does nothing in its
// constructor or destructor beyond holding the pointers. The coordination
// client fills the wiring map, the deployment map and the slice-uid records
// when the state is restored after a change of manager.
//
// Threads: under the control API's transactionLock once the control API is
// built; the restore runs on the thread that builds it.
#ifndef CORVALINTHUS_UTILS_MANAGERSTATE_H_
#define CORVALINTHUS_UTILS_MANAGERSTATE_H_

#include <map>
#include <set>
#include <string>

namespace corvalinthus {
namespace utils {

class OperatorRecord;
class SliceUIdRecord;

class ManagerState {
 public:
  typedef std::set<int> SliceUIdSet;
  typedef std::map<int, SliceUIdSet*> SliceIdSliceUIdSetMap;
  typedef std::map<int, SliceIdSliceUIdSetMap*> NodeIdSliceIdSliceUIdSetMap;
  typedef std::map<int, NodeIdSliceIdSliceUIdSetMap*> OperatorIdNodeIdSliceIdSliceUIdSetMap;

  ManagerState() {}
  virtual ~ManagerState() {}

  std::set<std::string>* operatorNames = nullptr;
  std::map<int, OperatorRecord*>* operatorWireMap = nullptr;
  OperatorIdNodeIdSliceIdSliceUIdSetMap* operatorIdNodeIdSliceIdSliceUIdSetMap = nullptr;
  std::map<int, SliceUIdRecord*>* sliceUIdRecordMap = nullptr;

 private:
  ManagerState(const ManagerState&) = delete;
  ManagerState& operator=(const ManagerState&) = delete;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_MANAGERSTATE_H_
