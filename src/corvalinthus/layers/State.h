// The 8-byte header of one state record (4 reserved bytes, then the
// little-endian int32 payloadSize), followed by the bytes of one state
// buffer. State packets and checkpoint files are sequences of such records,
// the last one of a bucket carrying its serialized state timestamp.
//
// Like EventMetadata the record is never constructed: its writer allocates a
// zero-filled 8-byte block and views it with at(); a reader views a header
// inside a packet or a file, at any alignment. No lock; the writer fills it
// before anyone else sees it.
#ifndef CORVALINTHUS_LAYERS_STATE_H_
#define CORVALINTHUS_LAYERS_STATE_H_

#include <cstdint>

#include "corvalinthus/layers/RecordBytes.h"

namespace corvalinthus {
namespace layers {

class State {
 public:
  static constexpr int kSize = 8;
  static constexpr const char* kRecordName = "state record";
  static constexpr int kPayloadSizeOffset = 4;

  static int headerSize() { return kSize; }

  static State* at(void* buf) { return static_cast<State*>(buf); }

  // As it was written or received; RecordWalk checks it against the bytes
  // present.
  int32_t getPayloadSize() const { return recordbytes::readInt32(bytes + kPayloadSizeOffset); }
  void setPayloadSize(int32_t payloadSize) { recordbytes::writeInt32(bytes + kPayloadSizeOffset, payloadSize); }
  // Header plus payload. 64-bit, so that no payloadSize a peer can send
  // makes it wrap.
  int64_t getSize() const { return headerSize() + static_cast<int64_t>(getPayloadSize()); }

 private:
  State() = delete;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  unsigned char bytes[kSize];
};

static_assert(sizeof(State) == State::kSize, "the header is exactly 8 bytes");
static_assert(alignof(State) == 1, "headers are viewed at any offset");

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_STATE_H_
