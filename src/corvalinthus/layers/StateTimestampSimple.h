// The simple state timestamp: one int64 per upstream operator, upstream slice
// and upstream bucket, shared by all replicas of the upstream slice (the slice
// uid is ignored). Tables exist from an operator's registration to its
// unregistration and are sized by its slice and bucket counts; a channel
// outside them reads as the initial value and ignores writes. Also used, with
// the largest int64 as initial value, for the per-channel queue timestamps of
// the noorderstate layer type.
//
// Ownership and threads as for every StateTimestamp: owned by its slice
// container or slice, no lock of its own, callers hold the guarding lock.
#ifndef CORVALINTHUS_LAYERS_STATETIMESTAMPSIMPLE_H_
#define CORVALINTHUS_LAYERS_STATETIMESTAMPSIMPLE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvalinthus/layers/StateTimestamp.h"

namespace corvalinthus {
namespace layers {

class StateTimestampSimple : public StateTimestamp {
 public:
  // Channels start at -1.
  StateTimestampSimple();
  explicit StateTimestampSimple(int64_t channelInitialTimestamp);
  ~StateTimestampSimple() override;

  void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) override;
  void unregisterUpstreamOperator(int operatorId) override;
  int64_t getMaxTimestamp() override;
  int64_t getTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId) override;
  int64_t getTimestampMax(int operatorId, int sliceId, int bucketId) override;
  void setTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId, int64_t timestamp) override;
  void setTimestampMax(int operatorId, int sliceId, int bucketId, int64_t timestamp) override;
  void setTimestampOnlyIfNotSetYet(int operatorId, int sliceId, int sliceUId, int bucketId,
                                   int64_t timestamp) override;
  void setTimestamp(int64_t timestamp) override;
  bool isLower(int operatorId, int sliceId, int sliceUId, int bucketId, int64_t timestamp) override;
  Buffer* serialize() override;
  void deserialize(Buffer* buffer) override;
  void onReleaseBuffer(void* buf) override;
  int compareTo(StateTimestamp* stateTimestamp) override;

  // The serialized form of every entry of every registered operator (unset
  // ones with the initial value): the archive followed by one NUL byte.
  std::string serializeToBlob();
  // Replaces the whole content with a blob's. A blob that is malformed, or
  // whose slice and bucket ids of an operator are not 0 to n-1 with the same
  // buckets in every slice, is logged and changes nothing (returns false).
  // The initial value stays this object's.
  bool deserializeFromBlob(const void* data, size_t size);

  int64_t getChannelInitialTimestamp() const { return channelInitialTimestamp; }

  // Calls visit(operatorId, sliceId, bucketId, value) for every entry of
  // every registered operator, in ascending order, unset ones included.
  template <typename Visit>
  void forEachChannel(Visit visit) const {
    for (const auto& op : upstreamOperatorIdSliceIdBucketIdTimestampMap) {
      for (size_t sliceId = 0; sliceId < op.second.size(); ++sliceId) {
        const std::vector<int64_t>& row = op.second[sliceId];
        for (size_t bucketId = 0; bucketId < row.size(); ++bucketId) {
          visit(op.first, static_cast<int>(sliceId), static_cast<int>(bucketId), row[bucketId]);
        }
      }
    }
  }

 private:
  // The entry of a channel, or null when the operator is not registered or
  // the slice or bucket id is outside its counts.
  int64_t* entry(int operatorId, int sliceId, int bucketId);

  // Value of a channel that nothing has set; not part of the serialized form.
  int64_t channelInitialTimestamp;
  // Upstream operator id -> [slice id][bucket id]; shaped as the operator's
  // OperatorProperties say.
  std::map<int32_t, std::vector<std::vector<int64_t>>> upstreamOperatorIdSliceIdBucketIdTimestampMap;
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_STATETIMESTAMPSIMPLE_H_
