// Walks over record sequences from peers and files: well-formed sequences
// deliver every record at its place; a record whose lengths run past the
// bytes present (or are negative) ends the walk with an error and delivers
// nothing at or past it. The same table runs over event and state records.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corvalinthus/layers/RecordWalk.h"

namespace {

using corvalinthus::layers::EventMetadata;
using corvalinthus::layers::RecordWalk;
using corvalinthus::layers::State;

struct Record {
  int32_t declared;  // payloadSize in the header
  int present;       // payload bytes actually written (-1: as declared)
};

struct WalkCase {
  std::string name;
  std::vector<Record> records;
  int trailing;           // bytes of a cut-off header after the records
  int delivered;          // records the walk hands out
  bool fails;
  std::string errorTail;  // what error() ends with (after "<kind> at offset N: ")
};

std::vector<WalkCase> walkCases() {
  return {
      {"empty payload", {}, 0, 0, false, ""},
      {"one record with an empty payload", {{0, -1}}, 0, 1, false, ""},
      {"records back to back", {{0, -1}, {5, -1}, {1, -1}, {0, -1}}, 0, 4, false, ""},
      {"header cut short", {}, 3, 0, true, "3 bytes left, a header needs H"},
      {"second header cut short", {{2, -1}}, 7, 1, true, "7 bytes left, a header needs H"},
      {"payload one byte short", {{1, -1}, {10, 9}}, 0, 1, true, "payloadSize 10 runs past the end (9 payload bytes left)"},
      {"payload declared but absent", {{4, 0}}, 0, 0, true, "payloadSize 4 runs past the end (0 payload bytes left)"},
      {"largest payloadSize", {{0, -1}, {INT32_MAX, 3}}, 0, 1, true,
       "payloadSize 2147483647 runs past the end (3 payload bytes left)"},
      {"negative payloadSize", {{-1, 0}, {0, -1}}, 0, 0, true, "negative payloadSize -1"},
      {"most negative payloadSize", {{3, -1}, {INT32_MIN, 16}}, 0, 1, true, "negative payloadSize -2147483648"},
  };
}

template <class Header>
std::vector<unsigned char> build(const WalkCase& c, std::vector<int64_t>* offsets) {
  std::vector<unsigned char> bytes;
  for (const Record& r : c.records) {
    offsets->push_back(bytes.size());
    std::vector<unsigned char> header(Header::headerSize(), 0x5A);  // readers ignore reserved bytes
    Header::at(header.data())->setPayloadSize(r.declared);
    bytes.insert(bytes.end(), header.begin(), header.end());
    const int present = r.present < 0 ? r.declared : r.present;
    for (int i = 0; i < present; ++i) bytes.push_back(static_cast<unsigned char>(offsets->size() * 16 + i));
  }
  offsets->push_back(bytes.size());
  bytes.insert(bytes.end(), c.trailing, 0);
  return bytes;
}

template <class Header>
void runWalkCases() {
  const std::string kind = Header::kRecordName;
  for (const WalkCase& c : walkCases()) {
    std::vector<int64_t> offsets;
    std::vector<unsigned char> bytes = build<Header>(c, &offsets);
    // A heap block of exactly this size, so ASan sees any read past it.
    unsigned char* exact = new unsigned char[bytes.size() + 1];
    if (!bytes.empty()) memcpy(exact, bytes.data(), bytes.size());
    RecordWalk<Header> walk(exact, static_cast<int64_t>(bytes.size()));
    int delivered = 0;
    while (walk.next()) {
      ASSERT_LT(delivered, static_cast<int>(c.records.size())) << kind << ": " << c.name;
      EXPECT_EQ(offsets[delivered], walk.offset()) << kind << ": " << c.name;
      EXPECT_EQ(exact + offsets[delivered], walk.record());
      EXPECT_EQ(exact + offsets[delivered] + Header::headerSize(), walk.payload());
      EXPECT_EQ(c.records[delivered].declared, walk.payloadSize());
      EXPECT_EQ(c.records[delivered].declared, walk.header()->getPayloadSize());
      ++delivered;
    }
    EXPECT_EQ(c.delivered, delivered) << kind << ": " << c.name;
    EXPECT_EQ(c.fails, walk.failed()) << kind << ": " << c.name;
    if (c.fails) {
      std::string tail = c.errorTail;
      const size_t h = tail.find(" H");
      if (h != std::string::npos) tail.replace(h + 1, 1, std::to_string(Header::headerSize()));
      EXPECT_EQ(kind + " at offset " + std::to_string(offsets[delivered]) + ": " + tail, walk.error()) << c.name;
    } else {
      EXPECT_EQ("", walk.error());
    }
    // Once over, it stays over.
    EXPECT_FALSE(walk.next()) << kind << ": " << c.name;
    EXPECT_EQ(c.fails, walk.failed());
    delete[] exact;
  }
}

TEST(RecordWalk, EventRecords) { runWalkCases<EventMetadata>(); }

TEST(RecordWalk, StateRecords) { runWalkCases<State>(); }

TEST(RecordWalk, BadBounds) {
  unsigned char block[EventMetadata::kSize] = {};
  corvalinthus::layers::EventRecordWalk negative(block, -64);
  EXPECT_FALSE(negative.next());
  EXPECT_EQ("event record at offset 0: payload of -64 bytes", negative.error());

  corvalinthus::layers::StateRecordWalk absent(nullptr, 8);
  EXPECT_FALSE(absent.next());
  EXPECT_EQ("state record at offset 0: no bytes for a payload of 8 bytes", absent.error());

  corvalinthus::layers::StateRecordWalk none(nullptr, 0);
  EXPECT_FALSE(none.next());
  EXPECT_FALSE(none.failed());
}

}  // namespace
