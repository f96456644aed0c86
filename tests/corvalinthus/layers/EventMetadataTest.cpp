// The event and state headers are wire formats: every field sits at a fixed
// offset, little-endian, inside headers that arrive at any alignment.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corvalinthus/layers/EventMetadata.h"
#include "corvalinthus/layers/State.h"

namespace {

using corvalinthus::layers::EventMetadata;
using corvalinthus::layers::State;

// One setter under test: the field's byte offset in the header, the little-endian bytes its sample
// value must leave there, and a predicate that reads the value back through the matching getter.
struct FieldCase {
  std::string field;
  std::function<void(EventMetadata*)> set;
  std::function<bool(const EventMetadata*)> readsBack;
  int offset;
  std::vector<unsigned char> bytes;  // what the setter writes there
};

// The sample values make a wrong byte order or width visible. For example, -2 as 32 bits is FE FF
// FF FF, INT_MIN is 00 00 00 80, and 0x0A0B at sliceIdUpstream checks that the upper two bytes are
// written as zero rather than left at 0xA5.
std::vector<FieldCase> fieldCases() {
  return {
      {"key", [](EventMetadata* m) { m->setKey(0x01020304); },
       [](const EventMetadata* m) { return m->getKey() == 0x01020304; }, 4, {0x04, 0x03, 0x02, 0x01}},
      {"timestampUpstream", [](EventMetadata* m) { m->setTimestampUpstream(0x1122334455667788LL); },
       [](const EventMetadata* m) { return m->getTimestampUpstream() == 0x1122334455667788LL; }, 8,
       {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"operatorIdUpstream", [](EventMetadata* m) { m->setOperatorIdUpstream(-2); },
       [](const EventMetadata* m) { return m->getOperatorIdUpstream() == -2; }, 16, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"sliceIdUpstream", [](EventMetadata* m) { m->setSliceIdUpstream(0x0A0B); },
       [](const EventMetadata* m) { return m->getSliceIdUpstream() == 0x0A0B; }, 20, {0x0B, 0x0A, 0x00, 0x00}},
      {"sliceUIdUpstream", [](EventMetadata* m) { m->setSliceUIdUpstream(100000); },
       [](const EventMetadata* m) { return m->getSliceUIdUpstream() == 100000; }, 24, {0xA0, 0x86, 0x01, 0x00}},
      {"bucketIdUpstream", [](EventMetadata* m) { m->setBucketIdUpstream(INT_MIN); },
       [](const EventMetadata* m) { return m->getBucketIdUpstream() == INT_MIN; }, 28, {0x00, 0x00, 0x00, 0x80}},
      {"timestamp", [](EventMetadata* m) { m->setTimestamp(-1); },
       [](const EventMetadata* m) { return m->getTimestamp() == -1; }, 32,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"operatorId", [](EventMetadata* m) { m->setOperatorId(100000); },
       [](const EventMetadata* m) { return m->getOperatorId() == 100000; }, 40, {0xA0, 0x86, 0x01, 0x00}},
      {"sliceId", [](EventMetadata* m) { m->setSliceId(7); },
       [](const EventMetadata* m) { return m->getSliceId() == 7; }, 44, {0x07, 0x00, 0x00, 0x00}},
      {"sliceUId", [](EventMetadata* m) { m->setSliceUId(0x7FFFFFFF); },
       [](const EventMetadata* m) { return m->getSliceUId() == 0x7FFFFFFF; }, 48, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"bucketId", [](EventMetadata* m) { m->setBucketId(3); },
       [](const EventMetadata* m) { return m->getBucketId() == 3; }, 52, {0x03, 0x00, 0x00, 0x00}},
      {"replay", [](EventMetadata* m) { m->setReplay(true); },
       [](const EventMetadata* m) { return m->isReplay(); }, 56, {0x01}},
      {"payloadSize", [](EventMetadata* m) { m->setPayloadSize(0x00010203); },
       [](const EventMetadata* m) { return m->getPayloadSize() == 0x00010203; }, 60, {0x03, 0x02, 0x01, 0x00}},
  };
}

// A header at an odd address inside a frame-sized buffer, every byte 0xA5:
// a setter must write exactly its own field, little-endian, and leave the
// reserved and padding bytes (and everything else) as they arrived.
TEST(EventMetadata, EachSetterWritesOnlyItsFieldLittleEndianAtAnyAlignment) {
  for (const FieldCase& c : fieldCases()) {
    // Offsets 1 and 3 put every 4- and 8-byte field off its natural alignment, and 0 is the
    // aligned baseline.
    for (int misalignment : {0, 1, 3}) {
      // Eight spare bytes keep frame + 3 + kSize inside the buffer, and only the header's own
      // kSize bytes are checked.
      unsigned char frame[EventMetadata::kSize + 8];
      memset(frame, 0xA5, sizeof frame);
      EventMetadata* header = EventMetadata::at(frame + misalignment);
      c.set(header);
      for (int i = 0; i < EventMetadata::kSize; ++i) {
        // This is the byte's position relative to the field start. A negative value, or one past
        // the field's byte count, means the byte must still be 0xA5. For example, key at offset 4
        // and header byte 6 give inField 2, so 0x02 is expected.
        const int inField = i - c.offset;
        const unsigned char expected =
            inField >= 0 && inField < static_cast<int>(c.bytes.size()) ? c.bytes[inField] : 0xA5;
        ASSERT_EQ(expected, frame[misalignment + i]) << c.field << " byte " << i << " misalignment " << misalignment;
      }
      // Reading back through the same misaligned pointer checks that the getter decodes exactly
      // what the setter wrote.
      EXPECT_TRUE(c.readsBack(header)) << c.field;
    }
  }
}

// The header a collector writes for a generated event, byte for byte.
TEST(EventMetadata, GeneratedEventHeaderBytes) {
  // The block is zero-initialised, so unset fields and the reserved and padding bytes must still
  // compare as zero.
  unsigned char block[EventMetadata::kSize] = {};
  EventMetadata* header = EventMetadata::at(block);
  header->setKey(42);
  header->setTimestamp(1000);
  header->setOperatorId(100000);
  header->setSliceUId(100000);
  header->setPayloadSize(5);
  // 1000 is 0x03E8 and 100000 is 0x0186A0, hence E8 03 and A0 86 01 written low byte first. The
  // eight rows of eight cover header offsets 0 to 63.
  const unsigned char expected[EventMetadata::kSize] = {
      0, 0, 0, 0, 42, 0, 0, 0,                          // reserved, key
      0, 0, 0, 0, 0, 0, 0, 0,                           // timestampUpstream
      0, 0, 0, 0, 0, 0, 0, 0,                           // operatorIdUpstream, sliceIdUpstream
      0, 0, 0, 0, 0, 0, 0, 0,                           // sliceUIdUpstream, bucketIdUpstream
      0xE8, 0x03, 0, 0, 0, 0, 0, 0,                     // timestamp
      0xA0, 0x86, 0x01, 0, 0, 0, 0, 0,                  // operatorId, sliceId
      0xA0, 0x86, 0x01, 0, 0, 0, 0, 0,                  // sliceUId, bucketId
      0, 0, 0, 0, 5, 0, 0, 0,                           // replay, padding, payloadSize
  };
  EXPECT_EQ(0, memcmp(expected, block, sizeof block));
}

// Any nonzero byte at offset 56 reads as replay, 0x80 included, so the getter tests the whole byte
// rather than one bit.
TEST(EventMetadata, ReplayIsAnyNonZeroByteAndIsStoredAsOneOrZero) {
  unsigned char block[EventMetadata::kSize] = {};
  EventMetadata* header = EventMetadata::at(block);
  EXPECT_FALSE(header->isReplay());
  for (unsigned char arrived : {0x01, 0x02, 0x80, 0xFF}) {
    // The byte is written directly, as it would arrive in a peer's header, without going through
    // setReplay.
    block[56] = arrived;
    EXPECT_TRUE(header->isReplay()) << int(arrived);
  }
  // setReplay stores a canonical byte: false writes 0, and true writes exactly 1 even though the
  // loop last left 0xFF there.
  header->setReplay(false);
  EXPECT_EQ(0, block[56]);
  header->setReplay(true);
  EXPECT_EQ(1, block[56]);
}

// The header occupies frame bytes 1 to 8. setPayloadSize writes four little-endian bytes at header
// offsets 4 to 7 (frame bytes 5 to 8), and every other byte keeps its 0xA5.
TEST(State, HeaderBytesAndSize) {
  EXPECT_EQ(8, State::headerSize());
  unsigned char frame[12];
  memset(frame, 0xA5, sizeof frame);
  State* state = State::at(frame + 1);
  state->setPayloadSize(100);
  const unsigned char expected[12] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 100, 0, 0, 0, 0xA5, 0xA5, 0xA5};
  EXPECT_EQ(0, memcmp(expected, frame, sizeof frame));
  EXPECT_EQ(100, state->getPayloadSize());
  // The record size is the header plus the payload: 8 + 100 = 108.
  EXPECT_EQ(108, state->getSize());
  // A peer's largest size does not wrap the record size.
  state->setPayloadSize(INT32_MAX);
  // INT32_MAX + 8 is beyond 32-bit range, so getSize must widen to 64 bits before adding.
  // Otherwise the expected int64_t value would not match.
  EXPECT_EQ(static_cast<int64_t>(INT32_MAX) + 8, state->getSize());
}

}  // namespace
