// The control API's record of one known slice uid: the node it is deployed
// on, its operator and its slice id. Immutable.
//
// Ownership: held by ManagerState::sliceUIdRecordMap, deleted by the control
// API when the slice is removed or its node is lost.
// Threads: read under the control API's transactionLock.
#ifndef CORVALINTHUS_UTILS_SLICEUIDRECORD_H_
#define CORVALINTHUS_UTILS_SLICEUIDRECORD_H_

namespace corvalinthus {
namespace utils {

class SliceUIdRecord {
 public:
  SliceUIdRecord(int nodeId, int operatorId, int sliceId) : nodeId(nodeId), operatorId(operatorId), sliceId(sliceId) {}
  virtual ~SliceUIdRecord() {}

  int getNodeId() const { return nodeId; }
  int getOperatorId() const { return operatorId; }
  int getSliceId() const { return sliceId; }

 private:
  int nodeId;
  int operatorId;
  int sliceId;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_SLICEUIDRECORD_H_
