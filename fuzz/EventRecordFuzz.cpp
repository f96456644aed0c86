// Walks arbitrary bytes as the payload of a data packet (event records) and
// of a state packet (state records), the way a receiving node does, and
// builds events on the copied frame for every record the walk hands out.
// Traps when a delivered record or its payload reaches past the bytes, when
// the walk ends early without an error, or when an event's views disagree
// with the record it was built on. ASan catches any read past the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/RecordWalk.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"

using corvalinthus::layers::Event;
using corvalinthus::layers::EventMetadata;
using corvalinthus::layers::RecordWalk;
using corvalinthus::layers::State;

namespace {

template <class Header>
int64_t walkAll(unsigned char* frame, int64_t size) {
  RecordWalk<Header> walk(frame, size);
  int64_t covered = 0;
  while (walk.next()) {
    const int64_t begin = static_cast<unsigned char*>(walk.record()) - frame;
    if (begin != covered || walk.offset() != begin) __builtin_trap();
    if (walk.payloadSize() < 0) __builtin_trap();
    covered = begin + Header::headerSize() + walk.payloadSize();
    if (covered > size) __builtin_trap();
    if (walk.header()->getPayloadSize() != walk.payloadSize()) __builtin_trap();
  }
  // Either every byte was walked or the walk says why it stopped.
  if (walk.failed() == (covered == size)) __builtin_trap();
  if (walk.failed() && walk.error().empty()) __builtin_trap();
  return covered;
}

// Events on a frame the way the receiving layer builds them: all share the
// frame's record, which frees the frame when the last event goes.
void buildEvents(const uint8_t* data, size_t size) {
  unsigned char* frame = new unsigned char[size + 1];
  memcpy(frame, data, size);
  auto* record = new corvalinthus::utils::MemoryRecordSystem(frame);
  std::vector<Event*> events;
  corvalinthus::layers::EventRecordWalk walk(frame, static_cast<int64_t>(size));
  uint64_t sum = 0;
  while (walk.next()) {
    Event* event = new Event(walk.record(), walk.payload(), walk.payloadSize(), record);
    if (event->getPayload() != walk.payload() || event->getPayloadSize() != walk.payloadSize() ||
        event->getBufferGCPayload()->getSize() != walk.payloadSize()) {
      __builtin_trap();
    }
    // Every header field is read, as routing and the slice containers do
    // (summed unsigned: the fields are arbitrary).
    const int64_t fields[] = {event->getKey(),           event->getTimestamp(),        event->getTimestampUpstream(),
                              event->getOperatorId(),    event->getSliceId(),          event->getSliceUId(),
                              event->getBucketId(),      event->getOperatorIdUpstream(), event->getSliceIdUpstream(),
                              event->getSliceUIdUpstream(), event->getBucketIdUpstream(), event->isReplay() ? 1 : 0};
    for (int64_t field : fields) sum += static_cast<uint64_t>(field);
    events.push_back(event);
  }
  if (events.empty()) {
    delete record;
  } else {
    for (Event* event : events) delete event;
  }
  if (sum == 42) asm volatile("");  // keep the reads
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that ASan sees a read one byte past the end.
  std::vector<unsigned char> exact(data, data + size);
  walkAll<EventMetadata>(exact.data(), static_cast<int64_t>(size));
  walkAll<State>(exact.data(), static_cast<int64_t>(size));
  buildEvents(data, size);
  return 0;
}
