/*
 * Keeps a four-level map over upstream operator, slice id, slice uid and bucket id, so each
 * replica of a slice holds its own timestamps. Operators and their slices come from registration,
 * and replicas from registerUpstreamSlice(), which needs the operator registered first. Buckets
 * appear on first read or write through std::map's operator[]. Every channel access goes through
 * the replicas() and buckets() lookups. The whole map is handed to StateTimestampCodec as it
 * stands for the blob form.
 */
#include "corvalinthus/layers/StateTimestampVector.h"

#include "core/util/Logging.h"
#include "corvalinthus/Buffer.h"

namespace corvalinthus {
namespace layers {

namespace {

log4cxx::LoggerPtr logger() {
  static log4cxx::LoggerPtr instance = core::util::getLogger("corvalinthus.layers.StateTimestampVector");
  return instance;
}

}  // namespace

StateTimestampVector::StateTimestampVector() {}

StateTimestampVector::~StateTimestampVector() {}

void StateTimestampVector::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {
  // Adds what is missing; replicas registered before keep their buckets.
  auto& slices = upstreamOperatorIdSliceIdSliceUIdBucketIdTimestampMap[operatorId];
  // Adds slice ids 0 to slicesCount - 1 with no replicas. bucketCount is not used, and slices left
  // beyond the count by earlier registrations stay.
  for (int sliceId = 0; sliceId < slicesCount; ++sliceId) slices[sliceId];
}

void StateTimestampVector::unregisterUpstreamOperator(int operatorId) {
  upstreamOperatorIdSliceIdSliceUIdBucketIdTimestampMap.erase(operatorId);
}

void StateTimestampVector::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  auto op = upstreamOperatorIdSliceIdSliceUIdBucketIdTimestampMap.find(operatorId);
  if (op == upstreamOperatorIdSliceIdSliceUIdBucketIdTimestampMap.end()) return;
  // A slice id not yet present is created here too, since operator[] inserts it.
  op->second[sliceId][sliceUId];
}

void StateTimestampVector::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  ReplicaMap* slice = replicas(operatorId, sliceId);
  if (slice != nullptr) slice->erase(sliceUId);
}

StateTimestampVector::ReplicaMap* StateTimestampVector::replicas(int operatorId, int sliceId) {
  auto op = upstreamOperatorIdSliceIdSliceUIdBucketIdTimestampMap.find(operatorId);
  if (op == upstreamOperatorIdSliceIdSliceUIdBucketIdTimestampMap.end()) return nullptr;
  auto slice = op->second.find(sliceId);
  return slice == op->second.end() ? nullptr : &slice->second;
}

StateTimestampVector::BucketMap* StateTimestampVector::buckets(int operatorId, int sliceId, int sliceUId) {
  ReplicaMap* slice = replicas(operatorId, sliceId);
  if (slice == nullptr) return nullptr;
  auto replica = slice->find(sliceUId);
  return replica == slice->end() ? nullptr : &replica->second;
}

int64_t StateTimestampVector::getTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId) {
  BucketMap* replica = buckets(operatorId, sliceId, sliceUId);
  if (replica == nullptr) return 0;
  // operator[] inserts a missing bucket with 0, so reading adds that bucket to the table and to
  // the next blob.
  return (*replica)[bucketId];
}

int64_t StateTimestampVector::getTimestampMax(int operatorId, int sliceId, int bucketId) {
  // Starts at -1, so a slice with no replicas yields -1. Each replica's bucket is inserted with 0
  // where missing: with replicas at 5 and unset, the result is 5 and the second now holds 0.
  int64_t max = -1;
  ReplicaMap* slice = replicas(operatorId, sliceId);
  if (slice == nullptr) return max;
  for (auto& replica : *slice) {
    int64_t value = replica.second[bucketId];
    if (value > max) max = value;
  }
  return max;
}

void StateTimestampVector::setTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId,
                                        int64_t timestamp) {
  BucketMap* replica = buckets(operatorId, sliceId, sliceUId);
  // Writes only to a registered replica, creating the bucket if missing.
  if (replica != nullptr) (*replica)[bucketId] = timestamp;
}

void StateTimestampVector::setTimestampMax(int operatorId, int sliceId, int bucketId, int64_t timestamp) {
  ReplicaMap* slice = replicas(operatorId, sliceId);
  if (slice == nullptr) return;
  for (auto& replica : *slice) replica.second[bucketId] = timestamp;
}

bool StateTimestampVector::isLower(int operatorId, int sliceId, int sliceUId, int bucketId,
                                   int64_t timestamp) {
  // Unknown channels read 0, so for them this is true only when timestamp <= 0.
  return getTimestamp(operatorId, sliceId, sliceUId, bucketId) >= timestamp;
}

std::string StateTimestampVector::serializeToBlob() {
  return StateTimestampCodec::encode(upstreamOperatorIdSliceIdSliceUIdBucketIdTimestampMap);
}

Buffer* StateTimestampVector::serialize() { return newBlobBuffer(serializeToBlob()); }

void StateTimestampVector::deserialize(Buffer* buffer) {
  const void* data;
  size_t size;
  bufferBytes(buffer, &data, &size);
  deserializeFromBlob(data, size);
}

bool StateTimestampVector::deserializeFromBlob(const void* data, size_t size) {
  std::string error;
  // Decodes straight into the member; the codec leaves it as it was on failure, so a bad blob
  // keeps the old table.
  if (!StateTimestampCodec::decode(data, size, &upstreamOperatorIdSliceIdSliceUIdBucketIdTimestampMap, &error)) {
    CORV_LOG_ERROR(logger(), "Ignoring malformed state timestamp of " << size << " bytes: " << error);
    return false;
  }
  return true;
}

}  // namespace layers
}  // namespace corvalinthus
