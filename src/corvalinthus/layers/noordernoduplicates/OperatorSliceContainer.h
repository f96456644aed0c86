// The slice container of the duplicate-free unordered layer type. Events
// are processed in arrival order as in the unordered container, but an
// upstream slice may be replicated (several slice uids of one upstream
// operator and slice id sending the same events): of each upstream slice
// only the replica with the lowest registered slice uid is listened to, the
// events of every other replica, and of upstream slices not registered at
// all, are discarded and counted. When that replica is unregistered the
// next lowest one is listened to. All outputs of the slice, of every
// bucket, are renumbered from one common sequence.
//
// Ownership: as the unordered container; the replica lists are owned.
//
// Threads: as the unordered container. eventQueueLock guards the replica
// lists and the discard count too, so a registration (under the node's
// slice lock, write side) and the filter of a delivery never interleave.
#ifndef CORVALINTHUS_LAYERS_NOORDERNODUPLICATES_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_NOORDERNODUPLICATES_OPERATORSLICECONTAINER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvalinthus/layers/noorder/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace noordernoduplicates {

class OperatorSliceContainer : public noorder::OperatorSliceContainer {
 public:
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
  ~OperatorSliceContainer() override;

  // Each also does the common part (the buckets' state timestamps).
  void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) override;
  void unregisterUpstreamOperator(int operatorId) override;
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;

  int64_t getDiscardedEvents() EXCLUDES(eventQueueLock);

 protected:
  // The duplicate filter: only events of the lowest registered replica of
  // their upstream slice pass.
  bool admit(Event* event) override REQUIRES(eventQueueLock);
  // One sequence for the whole slice.
  int outputSequence(Event* event) override;
  void runOperator(utils::BufferGC* bufferGC, void* state, int k) override;

  // The replica list of an upstream slice, null when there is none. Under
  // eventQueueLock.
  std::vector<int>* replicas(int operatorId, int sliceId) REQUIRES(eventQueueLock);
  // "operator/slice/uid" of this slice, for the registration lines.
  std::string own();

  int64_t discardedEvents GUARDED_BY(eventQueueLock);  // refused by the filter: no channel or duplicate
  // Upstream operator id -> slice id -> registered replica uids, ascending.
  std::map<int, std::map<int, std::vector<int>>> operatorIdSliceIdSliceUIdListMap GUARDED_BY(eventQueueLock);
};

}  // namespace noordernoduplicates
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDERNODUPLICATES_OPERATORSLICECONTAINER_H_
