// The built-in key-range partitioner against reference tables of ranges:
// every key of the key space, the keys just outside it, and the tree it
// logs.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "core/lang/Exception.h"
#include "corvalinthus/partitioner/KeyRangePartitioner.h"
#include "support/CapturedLog.h"

namespace {

using corvalinthus::partitioner::KeyRangePartitioner;

typedef std::vector<std::pair<int, int>> Ranges;

// Builds a partitioner and runs only init inside the try, so a throw from the constructor is not
// caught here. Failures arrive as thrown pointers, which this helper deletes once it has the
// message. An empty string means init returned normally.
std::string initFailure(int keyRangeSize, int slices) {
  KeyRangePartitioner partitioner(keyRangeSize);
  try {
    partitioner.init(slices, nullptr, 0);
  } catch (core::lang::Exception* e) {
    std::string message = e->getMessage();
    delete e;
    return message;
  }
  return "";
}

// Each row gives a key-range size R, a slice count S and the inclusive key range expected for each
// slice. For R 1000 and S 3 the slices cover 0-332, 333-665 and 666-999. For R 10 and S 4 the
// widths are uneven: 2, 3, 2 and 3 keys.
TEST(KeyRangePartitioner, EveryKeyLandsInItsReferenceRange) {
  struct Case {
    int keyRangeSize;
    int slices;
    Ranges ranges;
  };
  const Case cases[] = {
      {1000, 3, {{0, 332}, {333, 665}, {666, 999}}},
      {1000, 7, {{0, 141}, {142, 284}, {285, 427}, {428, 570}, {571, 713}, {714, 856}, {857, 999}}},
      {10, 4, {{0, 1}, {2, 4}, {5, 6}, {7, 9}}},
      {10, 3, {{0, 2}, {3, 5}, {6, 8}}},   // the width rounds down: key 9 is above every range
      {100, 3, {{0, 32}, {33, 65}, {66, 98}}},
      {1000, 1, {{0, 999}}},
      {5, 5, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
      {1000, 2, {{0, 499}, {500, 999}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("R " + std::to_string(c.keyRangeSize) + ", S " + std::to_string(c.slices));
    KeyRangePartitioner partitioner(c.keyRangeSize);
    partitioner.init(c.slices, nullptr, 0);
    int last = c.slices - 1;
    for (int slice = 0; slice < c.slices; ++slice) {
      for (int key = c.ranges[slice].first; key <= c.ranges[slice].second; ++key) {
        // Checks every key inside every listed range, one by one.
        ASSERT_EQ(partitioner.getPartition(key, nullptr, 0), slice) << "key " << key;
      }
    }
    // Keys outside every range go to the last slice; -1 means every slice.
    for (int key = c.ranges[last].second + 1; key < c.keyRangeSize + 100; ++key) {
      ASSERT_EQ(partitioner.getPartition(key, nullptr, 0), last) << "key " << key;
    }
    EXPECT_EQ(partitioner.getPartition(-1, nullptr, 0), -1);
    // Negative keys other than -1 count as outside keys, down to INT_MIN.
    EXPECT_EQ(partitioner.getPartition(-2, nullptr, 0), last);
    EXPECT_EQ(partitioner.getPartition(-5, nullptr, 0), last);
    EXPECT_EQ(partitioner.getPartition(INT_MIN, nullptr, 0), last);
    EXPECT_EQ(partitioner.getPartition(INT_MAX, nullptr, 0), last);
  }
}

// Captured lines have the form "LEVEL logger - message". The first capture gets one DEBUG line per
// range, in slice order. The second gets the tree of nodes, printed depth first: the root, then
// its left child, then its right subtree.
TEST(KeyRangePartitioner, LogsItsRangesAndTree) {
  corvtest::CapturedLog ranges("corvalinthus.partitioner.KeyRangePartitioner");
  corvtest::CapturedLog tree("corvalinthus.utils.TreeNode");
  KeyRangePartitioner partitioner(1000);
  partitioner.init(3, nullptr, 0);
  EXPECT_EQ(ranges.lines(), (std::vector<std::string>{
                                "DEBUG corvalinthus.partitioner.KeyRangePartitioner - KeyRange: 0-332",
                                "DEBUG corvalinthus.partitioner.KeyRangePartitioner - KeyRange: 333-665",
                                "DEBUG corvalinthus.partitioner.KeyRangePartitioner - KeyRange: 666-999",
                            }));
  // Three ranges: the right half takes the extra one.
  EXPECT_EQ(tree.lines(), (std::vector<std::string>{
                              "INFO corvalinthus.utils.TreeNode - Node created w/ keyRange: 0-999",
                              "INFO corvalinthus.utils.TreeNode - Leaf created w/ keyRange: 0-332",
                              "INFO corvalinthus.utils.TreeNode - Node created w/ keyRange: 333-999",
                              "INFO corvalinthus.utils.TreeNode - Leaf created w/ keyRange: 333-665",
                              "INFO corvalinthus.utils.TreeNode - Leaf created w/ keyRange: 666-999",
                          }));
}

// Keys outside [0, routingKeyRangeSize) all go to the last slice: the first
// of them is warned about once, naming the setting; keys inside and -1 are
// not.
TEST(KeyRangePartitioner, TheFirstKeyOutsideTheRangeIsWarnedAboutOnce) {
  // Slice 1 in the expected warning is the last of the 2 slices. "words" is the operator name
  // passed to the constructor.
  const std::string warning =
      "WARN corvalinthus.partitioner.KeyRangePartitioner - Key 1000 is outside the routing key range [0, 1000) of "
      "operator words: it and every other key outside goes to slice 1 - set routingKeyRangeSize to cover the keys "
      "(warned once)";
  // Each pass builds a new partitioner and a new log capture. The once-only warning is therefore
  // checked per partitioner instance, first with a key above the range and then with one below it.
  for (int outside : {1000, -7}) {
    SCOPED_TRACE(outside);
    corvtest::CapturedLog log("corvalinthus.partitioner.KeyRangePartitioner");
    KeyRangePartitioner partitioner(1000, "words");
    partitioner.init(2, nullptr, 0);
    // Keys at both ends of the range, -1 and a middle key must not warn.
    for (int key : {0, 999, -1, 500}) partitioner.getPartition(key, nullptr, 0);
    EXPECT_TRUE(log.startingWith("WARN").empty());
    EXPECT_EQ(partitioner.getPartition(outside, nullptr, 0), 1);
    // Later outside keys, including 1000 when the first was -7, still route to slice 1 without a
    // second warning.
    for (int key : {1 << 20, -2, 1000, 5000}) EXPECT_EQ(partitioner.getPartition(key, nullptr, 0), 1);
    std::vector<std::string> warnings = log.startingWith("WARN");
    ASSERT_EQ(warnings.size(), 1u);
    if (outside == 1000) EXPECT_EQ(warnings[0], warning);
    // For -7 only the key part of the message is checked, not the whole text.
    EXPECT_NE(warnings[0].find("Key " + std::to_string(outside) + " is outside"), std::string::npos);
  }
}

// With R INT_MAX and 3 slices, the boundaries fall at 715827904 and at twice that, 1431655808. The
// last range runs up to INT_MAX itself.
TEST(KeyRangePartitioner, ManySlicesOverAWideKeySpace) {
  // Bounds near the top of the int range: the last products exceed it once
  // the width is rounded to a float; routing stays as for smaller spaces.
  const int slices = 3;
  KeyRangePartitioner partitioner(INT_MAX);
  {
    corvtest::CapturedLog ranges("corvalinthus.partitioner.KeyRangePartitioner");
    partitioner.init(slices, nullptr, 0);
    EXPECT_EQ(ranges.lines().back(),
              "DEBUG corvalinthus.partitioner.KeyRangePartitioner - KeyRange: 1431655808-2147483647");
  }
  EXPECT_EQ(partitioner.getPartition(0, nullptr, 0), 0);
  EXPECT_EQ(partitioner.getPartition(715827903, nullptr, 0), 0);
  EXPECT_EQ(partitioner.getPartition(715827904, nullptr, 0), 1);
  EXPECT_EQ(partitioner.getPartition(1431655807, nullptr, 0), 1);
  EXPECT_EQ(partitioner.getPartition(1431655808, nullptr, 0), 2);
  EXPECT_EQ(partitioner.getPartition(INT_MAX, nullptr, 0), 2);

  // One slice per key over a larger table, every key once.
  KeyRangePartitioner perKey(4096);
  // With S equal to R, every slice holds exactly one key, so key k must route to slice k.
  perKey.init(4096, nullptr, 0);
  for (int key = 0; key < 4096; ++key) ASSERT_EQ(perKey.getPartition(key, nullptr, 0), key);
}

// The key-range check catches 3 < 4 and also a zero or negative R against one slice. A slice count
// below 1 gets its own message, which quotes the count it was given.
TEST(KeyRangePartitioner, RefusesSliceCountsItCannotServe) {
  EXPECT_EQ(initFailure(3, 4), "routingKeyRange cannot be less than slicesCount!");
  EXPECT_EQ(initFailure(0, 1), "routingKeyRange cannot be less than slicesCount!");
  EXPECT_EQ(initFailure(-10, 1), "routingKeyRange cannot be less than slicesCount!");
  EXPECT_EQ(initFailure(1000, 0), "slicesCount must be at least 1 - instead we got: 0!");
  EXPECT_EQ(initFailure(1000, -2), "slicesCount must be at least 1 - instead we got: -2!");
  // A range exactly as large as the slice count is accepted.
  EXPECT_EQ(initFailure(1, 1), "");
}

TEST(KeyRangePartitioner, VersionAndUninitialised) {
  KeyRangePartitioner partitioner(1000);
  EXPECT_STREQ(partitioner.version(), "1.7.3");
  // Before init, an ordinary key yields -2, while -1 still yields -1.
  EXPECT_EQ(partitioner.getPartition(5, nullptr, 0), -2);
  EXPECT_EQ(partitioner.getPartition(-1, nullptr, 0), -1);
}

}  // namespace
