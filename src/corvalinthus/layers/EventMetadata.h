// The 64-byte event header, one byte layout in memory, in data packets and in
// event logs (every multi-byte field little-endian):
//
//   0 reserved (4)           32 timestamp (8)
//   4 key (4)                40 operatorId (4)
//   8 timestampUpstream (8)  44 sliceId (4)
//  16 operatorIdUpstream (4) 48 sliceUId (4)
//  20 sliceIdUpstream (4)    52 bucketId (4)
//  24 sliceUIdUpstream (4)   56 replay (1), 57 padding (3)
//  28 bucketIdUpstream (4)   60 payloadSize (4)
//
// The upstream fields name the input event during whose processing this one
// was emitted (all 0 for generated events). The record is never constructed:
// it is a view (at()) over 64 bytes that an Event allocated zero-filled, or
// over a header inside a received packet, at any alignment. Setters touch
// only their own field, so the reserved and padding bytes keep whatever the
// header arrived with (zero in every header this system creates).
//
// Threads: written only by the event's creator before the event is shared,
// read-only afterwards; no lock of its own.
#ifndef CORVALINTHUS_LAYERS_EVENTMETADATA_H_
#define CORVALINTHUS_LAYERS_EVENTMETADATA_H_

#include <cstdint>

#include "corvalinthus/layers/RecordBytes.h"

namespace corvalinthus {
namespace layers {

class EventMetadata {
 public:
  static constexpr int kSize = 64;
  static constexpr const char* kRecordName = "event record";

  // Field offsets; the widths follow from the table above.
  static constexpr int kKeyOffset = 4;
  static constexpr int kTimestampUpstreamOffset = 8;
  static constexpr int kOperatorIdUpstreamOffset = 16;
  static constexpr int kSliceIdUpstreamOffset = 20;
  static constexpr int kSliceUIdUpstreamOffset = 24;
  static constexpr int kBucketIdUpstreamOffset = 28;
  static constexpr int kTimestampOffset = 32;
  static constexpr int kOperatorIdOffset = 40;
  static constexpr int kSliceIdOffset = 44;
  static constexpr int kSliceUIdOffset = 48;
  static constexpr int kBucketIdOffset = 52;
  static constexpr int kReplayOffset = 56;
  static constexpr int kPayloadSizeOffset = 60;

  static int headerSize() { return kSize; }

  // The header whose first byte is at `buf` (64 bytes, any alignment).
  static EventMetadata* at(void* buf) { return static_cast<EventMetadata*>(buf); }

  int32_t getKey() const { return get32(kKeyOffset); }
  void setKey(int32_t key) { set32(kKeyOffset, key); }
  int64_t getTimestampUpstream() const { return get64(kTimestampUpstreamOffset); }
  void setTimestampUpstream(int64_t timestamp) { set64(kTimestampUpstreamOffset, timestamp); }
  int32_t getOperatorIdUpstream() const { return get32(kOperatorIdUpstreamOffset); }
  void setOperatorIdUpstream(int32_t operatorId) { set32(kOperatorIdUpstreamOffset, operatorId); }
  int32_t getSliceIdUpstream() const { return get32(kSliceIdUpstreamOffset); }
  void setSliceIdUpstream(int32_t sliceId) { set32(kSliceIdUpstreamOffset, sliceId); }
  int32_t getSliceUIdUpstream() const { return get32(kSliceUIdUpstreamOffset); }
  void setSliceUIdUpstream(int32_t sliceUId) { set32(kSliceUIdUpstreamOffset, sliceUId); }
  int32_t getBucketIdUpstream() const { return get32(kBucketIdUpstreamOffset); }
  void setBucketIdUpstream(int32_t bucketId) { set32(kBucketIdUpstreamOffset, bucketId); }
  int64_t getTimestamp() const { return get64(kTimestampOffset); }
  void setTimestamp(int64_t timestamp) { set64(kTimestampOffset, timestamp); }
  int32_t getOperatorId() const { return get32(kOperatorIdOffset); }
  void setOperatorId(int32_t operatorId) { set32(kOperatorIdOffset, operatorId); }
  int32_t getSliceId() const { return get32(kSliceIdOffset); }
  void setSliceId(int32_t sliceId) { set32(kSliceIdOffset, sliceId); }
  int32_t getSliceUId() const { return get32(kSliceUIdOffset); }
  void setSliceUId(int32_t sliceUId) { set32(kSliceUIdOffset, sliceUId); }
  int32_t getBucketId() const { return get32(kBucketIdOffset); }
  void setBucketId(int32_t bucketId) { set32(kBucketIdOffset, bucketId); }
  // Any non-zero byte reads as true; the setter stores 1 or 0.
  bool isReplay() const { return bytes[kReplayOffset] != 0; }
  void setReplay(bool replay) { bytes[kReplayOffset] = replay ? 1 : 0; }
  // Taken from the wire as it is: a reader checks it against the bytes
  // present (RecordWalk does) before it trusts it.
  int32_t getPayloadSize() const { return get32(kPayloadSizeOffset); }
  void setPayloadSize(int32_t payloadSize) { set32(kPayloadSizeOffset, payloadSize); }

 private:
  EventMetadata() = delete;
  EventMetadata(const EventMetadata&) = delete;
  EventMetadata& operator=(const EventMetadata&) = delete;

  int32_t get32(int offset) const { return recordbytes::readInt32(bytes + offset); }
  int64_t get64(int offset) const { return recordbytes::readInt64(bytes + offset); }
  void set32(int offset, int32_t value) { recordbytes::writeInt32(bytes + offset, value); }
  void set64(int offset, int64_t value) { recordbytes::writeInt64(bytes + offset, value); }

  unsigned char bytes[kSize];
};

static_assert(sizeof(EventMetadata) == EventMetadata::kSize, "the header is exactly 64 bytes");
static_assert(alignof(EventMetadata) == 1, "headers are viewed at any offset");

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_EVENTMETADATA_H_
