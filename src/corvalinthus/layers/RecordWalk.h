// The walk over a sequence of records from outside (the payload of a data
// packet: event records; of a state packet or a checkpoint file: state
// records). Each record is a Header (EventMetadata or State) followed by its
// getPayloadSize() bytes, back to back with no gaps and no trailer.
//
// Every length is checked against the bytes present before it is used. A
// record whose header or payload would run past the end, or whose
// payloadSize is negative, ends the walk: next() returns false, failed()
// turns true and error() says which record and why. Records before it were
// delivered; nothing at or past it is. A record with payloadSize 0 is just
// its header. Identifiers inside the headers are not checked here: whoever
// uses one as an index range-checks it.
//
//   EventRecordWalk walk(buf, size);
//   while (walk.next()) { ... walk.record(), walk.payload(), walk.payloadSize() }
//   if (walk.failed()) log walk.error()
//
// Not thread-safe; one walk belongs to one thread. It never copies and never
// writes; the pointers it hands out point into `buf`.
#ifndef CORVALINTHUS_LAYERS_RECORDWALK_H_
#define CORVALINTHUS_LAYERS_RECORDWALK_H_

#include <cstdint>
#include <string>

#include "corvalinthus/layers/EventMetadata.h"
#include "corvalinthus/layers/State.h"

namespace corvalinthus {
namespace layers {

template <class Header>
class RecordWalk {
 public:
  // `size` bytes at `buf`; a negative size, or a null `buf` with bytes to
  // walk, fails at the first next().
  RecordWalk(void* buf, int64_t size)
      : buf(static_cast<unsigned char*>(buf)), size(size), position(0), current(nullptr), currentSize(0) {}

  // Moves to the next record. False at the end of the bytes or on a
  // malformed record (then failed()).
  bool next() {
    current = nullptr;
    currentSize = 0;
    if (!errorText.empty()) return false;
    if (size < 0) return fail("payload of " + std::to_string(size) + " bytes");
    if (position == size) return false;
    if (buf == nullptr) return fail("no bytes for a payload of " + std::to_string(size) + " bytes");
    const int64_t left = size - position;
    if (left < Header::headerSize()) {
      return fail(std::to_string(left) + " bytes left, a header needs " + std::to_string(Header::headerSize()));
    }
    unsigned char* record = buf + position;
    const int32_t payloadSize = Header::at(record)->getPayloadSize();
    if (payloadSize < 0) return fail("negative payloadSize " + std::to_string(payloadSize));
    if (payloadSize > left - Header::headerSize()) {
      return fail("payloadSize " + std::to_string(payloadSize) + " runs past the end (" +
                  std::to_string(left - Header::headerSize()) + " payload bytes left)");
    }
    current = record;
    currentSize = payloadSize;
    recordOffset = position;
    position += Header::headerSize() + static_cast<int64_t>(payloadSize);
    return true;
  }

  // The current record (valid after next() returned true).
  Header* header() const { return Header::at(current); }
  void* record() const { return current; }
  void* payload() const { return current + Header::headerSize(); }
  int payloadSize() const { return currentSize; }
  // Offset of the current record from `buf`.
  int64_t offset() const { return recordOffset; }

  bool failed() const { return !errorText.empty(); }
  // Empty unless failed(): names the record kind, its offset and the fault.
  const std::string& error() const { return errorText; }

 private:
  bool fail(const std::string& why) {
    errorText = std::string(Header::kRecordName) + " at offset " + std::to_string(position) + ": " + why;
    return false;
  }

  unsigned char* buf;    // not owned
  int64_t size;          // bytes at buf
  int64_t position;      // start of the next record
  unsigned char* current;
  int32_t currentSize;
  int64_t recordOffset = 0;
  std::string errorText;
};

typedef RecordWalk<EventMetadata> EventRecordWalk;
typedef RecordWalk<State> StateRecordWalk;

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_RECORDWALK_H_
