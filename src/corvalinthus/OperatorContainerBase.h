// What the node runtime itself calls on the container of one operator's
// slices on this node: when a peer node is lost, every container forgets the
// slices of that node it sends to, receives from or shares its stage with.
// The operator container derives from this; the request handlers that
// create and use containers work on the derived class.
//
// Ownership: the node owns its containers (its operatorContainers list) and
// deletes them through this base when it is destroyed.
// Threads: the unregister calls run on an I/O thread under the write side of
// the node's sliceReConfigurationLock, in the order upstream, stage,
// downstream.
#ifndef CORVALINTHUS_OPERATORCONTAINERBASE_H_
#define CORVALINTHUS_OPERATORCONTAINERBASE_H_

namespace corvalinthus {

class OperatorContainerBase {
 public:
  virtual ~OperatorContainerBase() {}

  virtual void unregisterUpstreamSlices(int nodeId) = 0;
  virtual void unregisterStageSlices(int nodeId) = 0;
  virtual void unregisterDownstreamSlices(int nodeId) = 0;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_OPERATORCONTAINERBASE_H_
