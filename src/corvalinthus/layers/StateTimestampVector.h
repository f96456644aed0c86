// The vector state timestamp: one int64 per upstream operator, upstream
// slice, replica (slice uid) and upstream bucket, so every replica keeps its
// own progress. Replicas exist from their registration to their
// unregistration; a bucket of a registered replica that nothing has set reads
// as 0. A channel of an unregistered operator, slice or replica reads as 0
// (-1 for the maximum over a slice without replicas) and ignores writes.
// The operations on all channels at once (maximum, invalidation, comparison)
// keep the interface's behaviour.
//
// Ownership and threads as for every StateTimestamp: owned by its slice
// container, no lock of its own, callers hold the bucket's lock.
#ifndef CORVALINTHUS_LAYERS_STATETIMESTAMPVECTOR_H_
#define CORVALINTHUS_LAYERS_STATETIMESTAMPVECTOR_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/StateTimestampCodec.h"

namespace corvalinthus {
namespace layers {

class StateTimestampVector : public StateTimestamp {
 public:
  StateTimestampVector();
  ~StateTimestampVector() override;

  void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) override;
  void unregisterUpstreamOperator(int operatorId) override;
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  int64_t getTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId) override;
  int64_t getTimestampMax(int operatorId, int sliceId, int bucketId) override;
  void setTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId, int64_t timestamp) override;
  void setTimestampMax(int operatorId, int sliceId, int bucketId, int64_t timestamp) override;
  bool isLower(int operatorId, int sliceId, int sliceUId, int bucketId, int64_t timestamp) override;
  Buffer* serialize() override;
  void deserialize(Buffer* buffer) override;
  using StateTimestamp::setTimestamp;

  // The serialized form of the whole table: the archive followed by one NUL.
  std::string serializeToBlob();
  // Replaces the whole table with a blob's; a malformed blob is logged and
  // changes nothing (returns false).
  bool deserializeFromBlob(const void* data, size_t size);

 private:
  using ReplicaMap = TimestampTree<2>::type;  // slice uid -> bucket id -> timestamp
  using BucketMap = TimestampTree<1>::type;   // bucket id -> timestamp

  // Null when the operator or slice (or replica) is not registered.
  ReplicaMap* replicas(int operatorId, int sliceId);
  BucketMap* buckets(int operatorId, int sliceId, int sliceUId);

  // Upstream operator id -> slice id -> slice uid -> bucket id -> timestamp.
  StateTimestampCodec::VectorTree upstreamOperatorIdSliceIdSliceUIdBucketIdTimestampMap;
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_STATETIMESTAMPVECTOR_H_
