// The state-timestamp blob: exact bytes of the 32-bit version-14 archive,
// reading what this machine's serialization library writes (64-bit widths),
// round trips, and rejection of truncated and hostile blobs.
#include "corvalinthus/layers/StateTimestampCodec.h"

#include <gtest/gtest.h>

#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace corvalinthus {
namespace layers {
namespace {

using SimpleTree = StateTimestampCodec::SimpleTree;
using VectorTree = StateTimestampCodec::VectorTree;

const int64_t kMax = std::numeric_limits<int64_t>::max();
const int64_t kMin = std::numeric_limits<int64_t>::min();
const int32_t kIntMax = std::numeric_limits<int32_t>::max();
const int32_t kIntMin = std::numeric_limits<int32_t>::min();

// Bytes from hex text; blanks and line breaks are ignored.
std::string bytes(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      // Each pair of hex digits becomes one byte, so "2800" yields 0x28 then 0x00; a trailing
      // single digit never reaches a pair and is dropped.
      out.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

// Renders every byte as two lowercase hex digits and a space, so a failed EXPECT_EQ on blobs shows
// the differing bytes in the same spaced form the golden constants use.
std::string hexOf(const std::string& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    // High nibble first, then low, so 0xff becomes "ff" and 0x28 becomes "28".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
    out.push_back(' ');
  }
  return out;
}

// The same trees as the library sees them: every map value but the
// innermost one is a pointer to the next level's map.
template <int L>
struct PointerTree {
  using type = std::map<int32_t, typename PointerTree<L - 1>::type*>;
};
// The recursion stops here: at the innermost level the values are the int64 timestamps themselves,
// not pointers.
template <>
struct PointerTree<1> {
  using type = std::map<int32_t, int64_t>;
};

// Allocates one new map per non-empty level, recursively; the caller owns the result and must hand
// it to freePointers with the same level.
template <int L>
typename PointerTree<L>::type* toPointers(const typename TimestampTree<L>::type& tree) {
  auto* out = new typename PointerTree<L>::type;
  for (const auto& item : tree) {
    // if constexpr keeps toPointers<0> from being instantiated, since at level 1 item.second is an
    // int64 and not a nested tree.
    if constexpr (L == 1) {
      (*out)[item.first] = item.second;
    } else {
      (*out)[item.first] = toPointers<L - 1>(item.second);
    }
  }
  return out;
}

template <int L>
void freePointers(typename PointerTree<L>::type* tree) {
  // Children are freed before their parent map, while the parent still holds their pointers.
  if constexpr (L > 1) {
    for (auto& item : *tree) freePointers<L - 1>(item.second);
  }
  delete tree;
}

// The blob as this machine's library writes it: binary archive with default
// flags holding one pointer to the nested maps, then the NUL.
template <int L>
std::string libraryBlob(const typename TimestampTree<L>::type& tree) {
  // Storing a pointer rather than the map itself makes the archive emit class ids, tracking flags
  // and object ids, the same fields the golden blobs spell out.
  const typename PointerTree<L>::type* pointers = toPointers<L>(tree);
  std::ostringstream out;
  {
    // The archive lives in its own scope so it is destroyed before out.str() reads the stream.
    boost::archive::binary_oarchive archive(out);
    archive << pointers;
  }
  // The pointer was declared const for the archive's sake; freeing it needs the non-const type
  // toPointers allocated.
  freePointers<L>(const_cast<typename PointerTree<L>::type*>(pointers));
  // Appends the single NUL that every codec blob ends with.
  return out.str() + std::string(1, '\0');
}

// Operator 7 with two slices of two buckets, operator 9 with no slices.
const SimpleTree kGoldenSimpleTree = {{7, {{0, {{0, 40}, {1, -1}}}, {1, {{0, 3}, {1, 2}}}}}, {9, {}}};

// Byte layout the hostile cases rely on: a 4-byte signature length of 0x16 = 22, the 22 signature
// bytes, a 2-byte library version 0x0e = 14 at offset 26, four one-byte type sizes at 28 to 31
// (the int size first, the double size last), and the 4-byte endianness marker at 32, so the top
// map starts at offset 36.
const std::string kHeader32 =
    "16000000 73657269616c697a6174696f6e3a3a61726368697665 0e00 04040408 01000000";

const std::string kGoldenSimpleBlob = bytes(kHeader32 +
                                            // top map: new class 0, tracked, version 0, object 0
                                            "0000 01 00000000 00000000 02000000 00000000"
                                            // first item: new class 1, untracked, version 0; operator 7
                                            "00 00000000 07000000"
                                            // slice map: new class 2, object 1; two slices
                                            "0200 01 00000000 01000000 02000000 00000000"
                                            // item class 3; slice 0
                                            "00 00000000 00000000"
                                            // bucket map: new class 4, object 2; two buckets
                                            "0400 01 00000000 02000000 02000000 00000000"
                                            // item class 5; bucket 0 -> 40, bucket 1 -> -1
                                            "00 00000000 00000000 2800000000000000 01000000 ffffffffffffffff"
                                            // slice 1: bucket map of known class 4, object 3
                                            "01000000 0400 03000000 02000000 00000000"
                                            "00000000 0300000000000000 01000000 0200000000000000"
                                            // operator 9: slice map of known class 2, object 4, empty
                                            "09000000 0200 04000000 00000000 00000000"
                                            // the NUL after the archive
                                            "00");

// Operator 1, slice 0, replica 5, bucket 1 -> 7.
const VectorTree kGoldenVectorTree = {{1, {{0, {{5, {{1, 7}}}}}}}};

// Same header, then four map levels with new class ids 0, 2, 4 and 6 and object ids 0 to 3, each
// followed by its item class; the leaf value 7 is written as 8 bytes.
const std::string kGoldenVectorBlob = bytes(kHeader32 +
                                            "0000 01 00000000 00000000 01000000 00000000 00 00000000 01000000"
                                            "0200 01 00000000 01000000 01000000 00000000 00 00000000 00000000"
                                            "0400 01 00000000 02000000 01000000 00000000 00 00000000 05000000"
                                            "0600 01 00000000 03000000 01000000 00000000 00 00000000 01000000"
                                            "0700000000000000"
                                            "00");

// Cover the empty tree, empty inner maps, the golden tree, class information that first appears
// deep in a later item, the int32 and int64 extremes as ids and values, and wider fan-out.
const std::vector<SimpleTree> kSimpleTrees = {
    {},
    {{3, {}}},
    kGoldenSimpleTree,
    // Empty maps before filled ones: class information appears late.
    {{1, {}}, {2, {{0, {}}}}, {3, {{0, {{0, 1}}}, {1, {}}}}},
    {{kIntMin, {{kIntMax, {{-1, kMin}, {0, kMax}, {1, 0}}}}}, {kIntMax, {{0, {{0, -1}}}}}},
    {{0, {{0, {{0, 1}, {1, 2}, {2, 3}}}, {1, {{0, 4}, {1, 5}, {2, 6}}}}},
     {1, {{0, {{0, 7}}}, {1, {{0, 8}}}, {2, {{0, 9}}}, {3, {{0, 10}}}}},
     {2, {{0, {{0, 1LL << 40}}}}}},
};

// Entry 4 mixes replicas, empty slices and extremes; it is reused as the wide truncation sample
// and as a blob of the wrong form.
const std::vector<VectorTree> kVectorTrees = {
    {},
    {{4, {}}},
    {{4, {{0, {}}, {1, {{77, {}}}}}}},
    kGoldenVectorTree,
    {{1, {{0, {{5, {{1, 7}, {2, 8}}}, {6, {{1, 9}}}}}, {1, {{7, {}}}}}},
     {2, {{0, {{8, {{0, kMax}}}, {9, {{0, kMin}}}}}}},
     {kIntMin, {{kIntMax, {{kIntMin, {{kIntMax, -1}}}}}}}},
};

TEST(StateTimestampCodec, WritesThe32BitVersion14ArchiveByteForByte) {
  // Comparing hexOf output instead of raw strings makes a mismatch print readable bytes.
  EXPECT_EQ(hexOf(kGoldenSimpleBlob), hexOf(StateTimestampCodec::encode(kGoldenSimpleTree)));
  EXPECT_EQ(hexOf(kGoldenVectorBlob), hexOf(StateTimestampCodec::encode(kGoldenVectorTree)));

  SimpleTree simple;
  // A null error pointer is accepted; no message is wanted here.
  ASSERT_TRUE(StateTimestampCodec::decode(kGoldenSimpleBlob.data(), kGoldenSimpleBlob.size(), &simple, nullptr));
  EXPECT_EQ(kGoldenSimpleTree, simple);
  VectorTree vector;
  ASSERT_TRUE(StateTimestampCodec::decode(kGoldenVectorBlob.data(), kGoldenVectorBlob.size(), &vector, nullptr));
  EXPECT_EQ(kGoldenVectorTree, vector);
}

TEST(StateTimestampCodec, ReadsWhatTheSerializationLibraryWrites) {
  for (size_t i = 0; i < kSimpleTrees.size(); ++i) {
    SCOPED_TRACE("simple tree " + std::to_string(i));
    // A simple tree has three levels (operator, slice, bucket), hence PointerTree<3>.
    std::string blob = libraryBlob<3>(kSimpleTrees[i]);
    // This machine's library writes 8-byte size fields.
    ASSERT_EQ(bytes("1600000000000000"), blob.substr(0, 8));
    SimpleTree decoded;
    std::string error;
    // On failure the codec's error text is printed next to the assertion.
    ASSERT_TRUE(StateTimestampCodec::decode(blob.data(), blob.size(), &decoded, &error)) << error;
    EXPECT_EQ(kSimpleTrees[i], decoded);
  }
  for (size_t i = 0; i < kVectorTrees.size(); ++i) {
    SCOPED_TRACE("vector tree " + std::to_string(i));
    // A vector tree has four levels (operator, slice, replica, bucket).
    std::string blob = libraryBlob<4>(kVectorTrees[i]);
    VectorTree decoded;
    std::string error;
    ASSERT_TRUE(StateTimestampCodec::decode(blob.data(), blob.size(), &decoded, &error)) << error;
    EXPECT_EQ(kVectorTrees[i], decoded);
  }
}

TEST(StateTimestampCodec, RoundTrips) {
  for (size_t i = 0; i < kSimpleTrees.size(); ++i) {
    SCOPED_TRACE("simple tree " + std::to_string(i));
    std::string blob = StateTimestampCodec::encode(kSimpleTrees[i]);
    // encode always ends its output with the NUL terminator.
    EXPECT_EQ('\0', blob.back());
    // Pre-filled with operator 99 so that a decode merging into the tree, instead of replacing it,
    // would fail the comparison.
    SimpleTree decoded = {{99, {}}};  // replaced, not merged
    ASSERT_TRUE(StateTimestampCodec::decode(blob.data(), blob.size(), &decoded, nullptr));
    EXPECT_EQ(kSimpleTrees[i], decoded);
  }
  for (size_t i = 0; i < kVectorTrees.size(); ++i) {
    SCOPED_TRACE("vector tree " + std::to_string(i));
    std::string blob = StateTimestampCodec::encode(kVectorTrees[i]);
    VectorTree decoded = {{99, {}}};
    ASSERT_TRUE(StateTimestampCodec::decode(blob.data(), blob.size(), &decoded, nullptr));
    EXPECT_EQ(kVectorTrees[i], decoded);
  }
}

// Expects the blob to be rejected for the given reason, leaving the tree alone.
template <typename Tree>
void expectRejected(const std::string& blob, const std::string& reason) {
  // Starts non-empty and is copied so any partial write by a failed decode shows up in the final
  // EXPECT_EQ.
  Tree tree = {{42, {}}};
  const Tree before = tree;
  std::string error;
  EXPECT_FALSE(StateTimestampCodec::decode(blob.data(), blob.size(), &tree, &error));
  // The reason only has to appear somewhere in the message, so a case names a fragment of the
  // expected error.
  EXPECT_NE(std::string::npos, error.find(reason)) << "error: " << error;
  EXPECT_EQ(before, tree);
}

TEST(StateTimestampCodec, RejectsEveryTruncation) {
  // Every strict prefix, from zero bytes up to one short of the full blob, must be rejected.
  for (size_t size = 0; size < kGoldenSimpleBlob.size(); ++size) {
    SCOPED_TRACE("simple, " + std::to_string(size) + " bytes");
    expectRejected<SimpleTree>(kGoldenSimpleBlob.substr(0, size), "");
  }
  // The library blob uses 8-byte widths, so truncation is also checked on that layout and at its
  // field boundaries.
  std::string wide = libraryBlob<4>(kVectorTrees[4]);
  for (size_t size = 0; size < wide.size(); ++size) {
    SCOPED_TRACE("wide vector, " + std::to_string(size) + " bytes");
    expectRejected<VectorTree>(wide.substr(0, size), "");
  }
}

TEST(StateTimestampCodec, RejectsHostileBlobs) {
  struct Case {
    const char* what;
    size_t offset;  // where `patch` overwrites the golden simple blob
    std::string patch;
    const char* reason;
  };
  // Offsets follow the 32-bit layout: the top map's class id is at 36, its tracking flag at 38,
  // its object id at 43 and its count at 47; the later offsets fall inside the nested maps traced
  // in kGoldenSimpleBlob.
  const std::vector<Case> cases = {
      {"signature length 21", 0, "15000000", "signature length"},
      {"signature length beyond the blob", 0, "ffffff7f", "signature length"},
      {"signature text", 10, "58", "signature is wrong"},
      {"library version 7", 26, "0700", "library version"},
      {"library version 19", 26, "1300", "library version"},
      {"int size 8", 28, "08", "type sizes"},
      {"double size 4", 31, "04", "type sizes"},
      {"big-endian marker", 32, "00000001", "little-endian"},
      {"null top map", 36, "ffff", "null map pointer"},
      {"top map with a class id not yet assigned", 36, "0100", "unexpected class id"},
      {"tracking flag 2", 38, "02", "tracking flag"},
      {"first object id not 0", 43, "01000000", "object"},
      {"top count far beyond the bytes", 47, "ffffffff", "count exceeds"},
      {"slice map aliasing the top map", 71, "00000000", "object"},
      {"bucket map of the slice map's class", 92, "0200", "unexpected class id"},
      {"duplicate bucket id", 128, "00000000", "duplicate"},
      {"reference to an unknown class", 144, "0500", "unexpected class id"},
      {"bucket count beyond the bytes", 150, "05000000", "count exceeds"},
      {"reused object id", 188, "03000000", "object"},
      {"no NUL after the archive", 200, "01", "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string blob = kGoldenSimpleBlob;
    std::string patch = bytes(c.patch);
    // Keeps every patch inside the golden blob, so replace overwrites bytes rather than growing
    // the blob.
    ASSERT_LE(c.offset + patch.size(), blob.size());
    blob.replace(c.offset, patch.size(), patch);
    expectRejected<SimpleTree>(blob, c.reason);
  }

  {
    SCOPED_TRACE("byte after the NUL");
    // One extra byte after the terminator must also be rejected, not ignored.
    expectRejected<SimpleTree>(kGoldenSimpleBlob + std::string(1, '\0'), "NUL");
  }
  {
    // 8-byte widths: the top map's count sits after a 40-byte header.
    SCOPED_TRACE("wide count of 2^64 - 1");
    std::string blob = libraryBlob<3>(kGoldenSimpleTree);
    // The wide header is 8 + 22 + 2 + 4 + 4 = 40 bytes; skipping the class id (2), tracking flag
    // (1), version (4) and object id (4) lands on the 8-byte count.
    blob.replace(40 + 2 + 1 + 4 + 4, 8, bytes("ffffffffffffffff"));
    expectRejected<SimpleTree>(blob, "count exceeds");
  }
  {
    SCOPED_TRACE("wide signature length 2^32 + 22");
    std::string blob = libraryBlob<3>(kGoldenSimpleTree);
    // The low half still reads 22, so the high half set to 1 is caught only if all 64 bits of the
    // length are checked.
    blob.replace(0, 8, bytes("1600000001000000"));
    expectRejected<SimpleTree>(blob, "signature length");
  }
  {
    SCOPED_TRACE("no data");
    SimpleTree tree;
    // Null data with a non-zero size must fail.
    EXPECT_FALSE(StateTimestampCodec::decode(nullptr, 10, &tree, nullptr));
  }
}

TEST(StateTimestampCodec, EachFormReadsOnlyItsOwnBlobs) {
  // The forms differ in depth (three levels against four), so neither decoder accepts the other's
  // blob.
  expectRejected<VectorTree>(kGoldenSimpleBlob, "");
  expectRejected<SimpleTree>(kGoldenVectorBlob, "");
  // An encoded vector tree, not only the golden one, is refused by the simple decoder.
  expectRejected<SimpleTree>(StateTimestampCodec::encode(kVectorTrees[4]), "");
}

}  // namespace
}  // namespace layers
}  // namespace corvalinthus
