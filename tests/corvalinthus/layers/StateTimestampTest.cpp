// The simple and vector state timestamps: channel tables, comparison rules,
// serialized round trips and the handling of channels that are not
// registered.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvalinthus/Buffer.h"
#include "corvalinthus/layers/StateTimestampCodec.h"
#include "corvalinthus/layers/StateTimestampSimple.h"
#include "corvalinthus/layers/StateTimestampVector.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"

namespace corvalinthus {
namespace layers {
namespace {

const int64_t kMax = std::numeric_limits<int64_t>::max();
// Operator id used by tests that need only one registered operator.
const int kOp = 3;

// With the default initial value, every registered entry reads -1, yet getMaxTimestamp still
// reports 0.
TEST(StateTimestampSimple, FreshOperatorHoldsUnsetEntries) {
  StateTimestampSimple ts;
  ts.registerUpstreamOperator(kOp, 2, 3);
  for (int slice = 0; slice < 2; ++slice) {
    for (int bucket = 0; bucket < 3; ++bucket) {
      EXPECT_EQ(-1, ts.getTimestamp(kOp, slice, 12, bucket));
      EXPECT_EQ(-1, ts.getTimestampMax(kOp, slice, bucket));
    }
  }
  EXPECT_EQ(0, ts.getMaxTimestamp());
  // isLower holds when the given timestamp is not above the stored entry: 0 against -1 is false
  // and -5 against -1 is true.
  EXPECT_FALSE(ts.isLower(kOp, 1, 12, 2, 0));
  EXPECT_TRUE(ts.isLower(kOp, 1, 12, 2, -5));
}

// The simple form ignores the replica argument: both writes hit the same entry, and the later,
// smaller value 30 replaces 40.
TEST(StateTimestampSimple, ReplicasShareOneEntryAndLaterWritesWin) {
  StateTimestampSimple ts;
  ts.registerUpstreamOperator(kOp, 2, 3);
  ts.setTimestamp(kOp, 1, 77, 2, 40);
  ts.setTimestamp(kOp, 1, 78, 2, 30);
  for (int replica : {0, 77, 78, 99}) EXPECT_EQ(30, ts.getTimestamp(kOp, 1, replica, 2));
  EXPECT_EQ(30, ts.getMaxTimestamp());
  EXPECT_EQ(-1, ts.getTimestamp(kOp, 0, 77, 2));  // other slice untouched
  EXPECT_EQ(-1, ts.getTimestamp(kOp, 1, 77, 1));  // other bucket untouched

  // setTimestampMax writes that same shared entry, so a read through any replica sees it.
  ts.setTimestampMax(kOp, 0, 0, 55);
  EXPECT_EQ(55, ts.getTimestamp(kOp, 0, 5, 0));
  EXPECT_EQ(55, ts.getMaxTimestamp());
  // Entry 30: isLower with 30 holds, with 31 it does not.
  EXPECT_TRUE(ts.isLower(kOp, 1, 5, 2, 30));
  EXPECT_FALSE(ts.isLower(kOp, 1, 5, 2, 31));

  // A repeated registration keeps the entries.
  ts.registerUpstreamOperator(kOp, 4, 4);
  EXPECT_EQ(30, ts.getTimestamp(kOp, 1, 0, 2));
  // Re-registering with 4 and 4 does not reshape the operator; slice 3 and bucket 3 stay out of
  // range and read the initial value.
  EXPECT_EQ(-1, ts.getTimestamp(kOp, 3, 0, 3));  // the first shape holds

  // Unregistering drops all entries, so reads fall back to the initial value and getMaxTimestamp
  // to 0.
  ts.unregisterUpstreamOperator(kOp);
  EXPECT_EQ(-1, ts.getTimestamp(kOp, 1, 0, 2));
  EXPECT_EQ(0, ts.getMaxTimestamp());
}

// With initial value kMax, an entry counts as unset while it equals kMax: 17 is taken, 12 is
// refused, and after kMax is written back, 30 is taken again.
TEST(StateTimestampSimple, QueueTimestampsTakeOnlyTheFirstValueUntilOverwritten) {
  StateTimestampSimple queue(kMax);
  queue.registerUpstreamOperator(kOp, 1, 1);
  EXPECT_EQ(kMax, queue.getTimestamp(kOp, 0, 0, 0));
  queue.setTimestampOnlyIfNotSetYet(kOp, 0, 4, 0, 17);
  queue.setTimestampOnlyIfNotSetYet(kOp, 0, 4, 0, 12);
  EXPECT_EQ(17, queue.getTimestamp(kOp, 0, 4, 0));
  queue.setTimestamp(kOp, 0, 4, 0, 25);
  queue.setTimestampOnlyIfNotSetYet(kOp, 0, 4, 0, 12);
  EXPECT_EQ(25, queue.getTimestamp(kOp, 0, 4, 0));
  queue.setTimestamp(kOp, 0, 4, 0, kMax);
  queue.setTimestampOnlyIfNotSetYet(kOp, 0, 4, 0, 30);
  EXPECT_EQ(30, queue.getTimestamp(kOp, 0, 4, 0));
}

// The one-argument setTimestamp writes every channel of every registered operator.
TEST(StateTimestampSimple, InvalidationCoversEveryChannel) {
  StateTimestampSimple ts;
  ts.registerUpstreamOperator(1, 2, 2);
  ts.registerUpstreamOperator(2, 1, 3);
  ts.setTimestamp(1, 0, 0, 1, 8);
  ts.setTimestamp(kMax);
  EXPECT_EQ(kMax, ts.getMaxTimestamp());
  for (int op : {1, 2}) {
    for (int slice = 0; slice < (op == 1 ? 2 : 1); ++slice) {
      for (int bucket = 0; bucket < (op == 1 ? 2 : 3); ++bucket) {
        EXPECT_TRUE(ts.isLower(op, slice, 9, bucket, kMax));
        EXPECT_TRUE(ts.isLower(op, slice, 9, bucket, 1));
      }
    }
  }
}

// The cases fix the observable rules: channels where own reads -1 are skipped, and a missing
// operator on the other side compares as that side's initial value.
TEST(StateTimestampSimple, CompareToFollowsTheChannelRules) {
  struct Case {
    std::vector<int64_t> own;    // buckets 0 and 1 of operator 1, slice 0
    // An empty vector leaves operator 1 unregistered on the other side.
    std::vector<int64_t> other;  // empty: the other has no such operator
    int64_t otherInitial;
    int expected;
  };
  const std::vector<Case> cases = {
      {{-1, -1}, {5, 6}, -1, 0},     // nothing set: equal whatever the other holds
      {{10, 20}, {11, 21}, -1, -1},  // behind on every channel
      {{10, 21}, {11, 21}, -1, 1},   // behind on one, level on the other
      {{11, 21}, {11, 21}, -1, 0},
      {{-1, 20}, {11, 21}, -1, -1},  // the unset channel is skipped
      {{-1, 20}, {11, 19}, -1, 1},
      {{12, -1}, {11, 0}, -1, 1},
      {{-5, -1}, {-4, 0}, -1, -1},   // signed comparison
      {{10, 20}, {}, kMax, -1},      // the other's missing channels read as its initial value
      {{10, 20}, {}, -1, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& c = cases[i];
    StateTimestampSimple own;
    own.registerUpstreamOperator(1, 1, 2);
    StateTimestampSimple other(c.otherInitial);
    if (!c.other.empty()) other.registerUpstreamOperator(1, 1, 2);
    for (int bucket = 0; bucket < 2; ++bucket) {
      own.setTimestamp(1, 0, 0, bucket, c.own[bucket]);
      if (!c.other.empty()) other.setTimestamp(1, 0, 0, bucket, c.other[bucket]);
    }
    // compareTo takes the other timestamp by pointer.
    EXPECT_EQ(c.expected, own.compareTo(&other));
  }

  StateTimestampSimple empty;
  StateTimestampSimple full;
  full.registerUpstreamOperator(1, 1, 1);
  full.setTimestamp(1, 0, 0, 0, 3);
  // The channel set comes from own: an empty own compares nothing and returns 0, whatever the
  // other holds.
  EXPECT_EQ(0, empty.compareTo(&full));  // no channel compared
}

TEST(StateTimestampSimple, SerializedFormRoundTrips) {
  StateTimestampSimple ts;
  ts.registerUpstreamOperator(1, 2, 3);
  ts.registerUpstreamOperator(8, 1, 1);
  ts.setTimestamp(1, 0, 5, 2, 40);
  ts.setTimestamp(1, 1, 5, 0, -7);
  ts.setTimestamp(8, 0, 5, 0, kMax);
  // Unset entries are serialized as -1, the default initial value, as the expected tree below
  // shows.
  const std::string blob = ts.serializeToBlob();
  EXPECT_EQ('\0', blob.back());
  StateTimestampCodec::SimpleTree tree;
  ASSERT_TRUE(StateTimestampCodec::decode(blob.data(), blob.size(), &tree, nullptr));
  const StateTimestampCodec::SimpleTree expected = {
      {1, {{0, {{0, -1}, {1, -1}, {2, 40}}}, {1, {{0, -7}, {1, -1}, {2, -1}}}}}, {8, {{0, {{0, kMax}}}}}};
  EXPECT_EQ(expected, tree);

  // The receiver keeps its own initial value and loses what it held before.
  StateTimestampSimple restored(kMax);
  restored.registerUpstreamOperator(5, 1, 1);
  restored.setTimestamp(5, 0, 0, 0, 9);
  ASSERT_TRUE(restored.deserializeFromBlob(blob.data(), blob.size()));
  EXPECT_EQ(blob, restored.serializeToBlob());
  EXPECT_EQ(kMax, restored.getTimestamp(5, 0, 0, 0));
  EXPECT_EQ(-1, restored.getTimestamp(1, 0, 0, 0));
  EXPECT_EQ(kMax, restored.getTimestamp(1, 2, 0, 0));  // slice count restored: 2
  EXPECT_EQ(kMax, restored.getTimestamp(1, 0, 0, 3));  // bucket count restored: 3
  EXPECT_EQ(kMax, restored.getMaxTimestamp());
  // After the restore both sides hold the same channels and values, so the comparison is level.
  EXPECT_EQ(0, restored.compareTo(&ts));  // the compared channels are the blob's

  // An operator without slices survives too.
  StateTimestampSimple noSlices;
  // An operator with zero slices still appears in the blob and is restored with zero slices.
  noSlices.registerUpstreamOperator(4, 0, 6);
  StateTimestampSimple copy;
  ASSERT_TRUE(copy.deserializeFromBlob(noSlices.serializeToBlob().data(), noSlices.serializeToBlob().size()));
  EXPECT_EQ(noSlices.serializeToBlob(), copy.serializeToBlob());
}

TEST(StateTimestampSimple, RejectedBlobsLeaveTheContent) {
  StateTimestampSimple ts;
  ts.registerUpstreamOperator(1, 1, 2);
  ts.setTimestamp(1, 0, 0, 1, 6);
  const std::string before = ts.serializeToBlob();

  // Trees a simple timestamp never writes: ids are used as indexes.
  const std::vector<StateTimestampCodec::SimpleTree> irregular = {
      {{1, {{1, {{0, 5}}}}}},                      // slice ids start at 1
      {{1, {{0, {{0, 5}}}, {2, {{0, 5}}}}}},       // slice id gap
      {{1, {{-1, {{0, 5}}}, {0, {{0, 5}}}}}},      // negative slice id
      {{1, {{0, {{0, 5}, {2, 5}}}}}},              // bucket id gap
      {{1, {{0, {{0, 5}, {1, 5}}}, {1, {{0, 5}}}}}},  // unequal bucket counts
      {{1, {{0, {{0, 1}}}}}, {2, {{0, {{1, 5}}}}}},   // a later operator is irregular
  };
  for (size_t i = 0; i < irregular.size(); ++i) {
    SCOPED_TRACE("irregular tree " + std::to_string(i));
    std::string blob = StateTimestampCodec::encode(irregular[i]);
    EXPECT_FALSE(ts.deserializeFromBlob(blob.data(), blob.size()));
    EXPECT_EQ(before, ts.serializeToBlob());
  }

  // Half a blob must fail without touching the content.
  std::string truncated = before.substr(0, before.size() / 2);
  EXPECT_FALSE(ts.deserializeFromBlob(truncated.data(), truncated.size()));
  EXPECT_FALSE(ts.deserializeFromBlob(nullptr, 0));
  // A vector blob is refused by the simple form; the previous content and its value 6 remain.
  StateTimestampVector vector;
  vector.registerUpstreamOperator(1, 1, 2);
  vector.registerUpstreamSlice(0, 1, 0, 4);
  vector.setTimestamp(1, 0, 4, 1, 6);
  std::string vectorBlob = vector.serializeToBlob();
  EXPECT_FALSE(ts.deserializeFromBlob(vectorBlob.data(), vectorBlob.size()));
  EXPECT_EQ(before, ts.serializeToBlob());
  EXPECT_EQ(6, ts.getTimestamp(1, 0, 0, 1));
}

TEST(StateTimestampSimple, UnregisteredChannelsReadTheInitialValueAndIgnoreWrites) {
  struct Channel {
    const char* what;
    int op, slice, bucket;
  };
  // Each channel is out of range in one way: unknown operator, slice below 0 or at the count,
  // bucket below 0 or at the count.
  const std::vector<Channel> channels = {
      {"unregistered operator", 9, 0, 0}, {"negative slice", kOp, -1, 0}, {"slice past the count", kOp, 2, 0},
      {"negative bucket", kOp, 0, -1},    {"bucket past the count", kOp, 1, 3},
  };
  // Initial value -2 tells reads of unregistered channels apart from the default -1 of registered
  // ones.
  StateTimestampSimple ts(-2);
  ts.registerUpstreamOperator(kOp, 2, 3);
  // A negative slice count registers nothing, so operator 7 reads the initial value below.
  ts.registerUpstreamOperator(7, -1, 3);  // negative counts are not registered
  const std::string before = ts.serializeToBlob();
  for (const Channel& c : channels) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(-2, ts.getTimestamp(c.op, c.slice, 0, c.bucket));
    EXPECT_EQ(-2, ts.getTimestampMax(c.op, c.slice, c.bucket));
    ts.setTimestamp(c.op, c.slice, 0, c.bucket, 50);
    ts.setTimestampMax(c.op, c.slice, c.bucket, 51);
    ts.setTimestampOnlyIfNotSetYet(c.op, c.slice, 0, c.bucket, 52);
    EXPECT_FALSE(ts.isLower(c.op, c.slice, 0, c.bucket, 0));
    // None of the three writes may change the registered content.
    EXPECT_EQ(before, ts.serializeToBlob());
  }
  EXPECT_EQ(-2, ts.getTimestamp(7, 0, 0, 0));
  ts.unregisterUpstreamOperator(9);  // unknown: nothing happens
  EXPECT_EQ(before, ts.serializeToBlob());
}

TEST(StateTimestampSimple, SerializesIntoABufferItReleases) {
  StateTimestampSimple ts;
  ts.registerUpstreamOperator(1, 2, 2);
  ts.setTimestamp(1, 1, 0, 1, 33);
  // serialize returns a new Buffer holding the same bytes as serializeToBlob; the caller releases
  // its data through onReleaseBuffer before deleting it.
  Buffer* buffer = ts.serialize();
  ASSERT_NE(nullptr, buffer);
  const std::string blob = ts.serializeToBlob();
  ASSERT_EQ(static_cast<int>(blob.size()), buffer->getSize());
  EXPECT_EQ(blob, std::string(static_cast<char*>(buffer->getData()), buffer->getSize()));

  StateTimestampSimple restored(kMax);
  // deserialize replaces the content: the entry read as 33 comes from the buffer, and unset
  // entries read -1 from the blob, not the receiver's kMax.
  restored.deserialize(buffer);
  EXPECT_EQ(33, restored.getTimestamp(1, 1, 0, 1));
  EXPECT_EQ(-1, restored.getTimestamp(1, 0, 0, 0));
  ts.onReleaseBuffer(buffer->getData());
  delete buffer;

  // A buffer that holds no timestamp changes nothing.
  char junk[] = {1, 2, 3};
  Buffer bad(junk, sizeof(junk));
  restored.deserialize(&bad);
  Buffer negative(junk, -1);
  restored.deserialize(&negative);
  restored.deserialize(nullptr);
  EXPECT_EQ(33, restored.getTimestamp(1, 1, 0, 1));
}

// In the vector form each replica of a slice keeps its own buckets.
class StateTimestampVectorTest : public ::testing::Test {
 protected:
  // Operator 2 with two slices; slice 0 has replicas 5 and 6.
  void SetUp() override {
    // Operator 2 gets two slices of four buckets.
    ts.registerUpstreamOperator(2, 2, 4);
    ts.registerUpstreamSlice(1, 2, 0, 5);
    ts.registerUpstreamSlice(1, 2, 0, 6);
  }
  StateTimestampVector ts;
};

// Separate entries per replica: getTimestampMax reports the larger, 9, and isLower compares
// against replica 5's own 7.
TEST_F(StateTimestampVectorTest, ReplicasKeepTheirOwnEntries) {
  ts.setTimestamp(2, 0, 5, 1, 7);
  ts.setTimestamp(2, 0, 6, 1, 9);
  EXPECT_EQ(7, ts.getTimestamp(2, 0, 5, 1));
  EXPECT_EQ(9, ts.getTimestamp(2, 0, 6, 1));
  EXPECT_EQ(9, ts.getTimestampMax(2, 0, 1));
  EXPECT_TRUE(ts.isLower(2, 0, 5, 1, 7));
  EXPECT_FALSE(ts.isLower(2, 0, 5, 1, 8));

  // setTimestampMax writes the bucket for every registered replica of the slice.
  ts.setTimestampMax(2, 0, 1, 4);
  EXPECT_EQ(4, ts.getTimestamp(2, 0, 5, 1));
  EXPECT_EQ(4, ts.getTimestamp(2, 0, 6, 1));

  // Removing replica 5 leaves replica 6 and the maximum intact; the removed replica reads 0 and
  // ignores writes.
  ts.unregisterUpstreamSlice(1, 2, 0, 5);
  EXPECT_EQ(4, ts.getTimestamp(2, 0, 6, 1));
  EXPECT_EQ(4, ts.getTimestampMax(2, 0, 1));
  EXPECT_EQ(0, ts.getTimestamp(2, 0, 5, 1));
  ts.setTimestamp(2, 0, 5, 1, 99);  // unregistered replica: ignored
  EXPECT_EQ(4, ts.getTimestampMax(2, 0, 1));

  // A repeated registration of the operator keeps the replicas' buckets.
  ts.registerUpstreamOperator(2, 3, 4);
  EXPECT_EQ(4, ts.getTimestamp(2, 0, 6, 1));
}

TEST_F(StateTimestampVectorTest, UnsetBucketsReadZeroAndSlicesWithoutReplicasMinusOne) {
  // A bucket never written reads 0, while a slice without replicas, an unknown operator and an
  // unknown slice give -1 as the maximum.
  EXPECT_EQ(0, ts.getTimestamp(2, 0, 5, 3));
  EXPECT_EQ(0, ts.getTimestampMax(2, 0, 2));
  EXPECT_EQ(-1, ts.getTimestampMax(2, 1, 0));  // registered slice, no replica
  EXPECT_EQ(-1, ts.getTimestampMax(8, 0, 0));  // unregistered operator
  EXPECT_EQ(-1, ts.getTimestampMax(2, 7, 0));  // slice never registered
  EXPECT_TRUE(ts.isLower(2, 0, 5, 3, 0));
  EXPECT_FALSE(ts.isLower(2, 0, 5, 3, 1));
  // A read of an unset bucket gives the replica an entry, which travels with the state.
  StateTimestampCodec::VectorTree tree;
  const std::string blob = ts.serializeToBlob();
  ASSERT_TRUE(StateTimestampCodec::decode(blob.data(), blob.size(), &tree, nullptr));
  EXPECT_EQ((TimestampTree<2>::type{{5, {{2, 0}, {3, 0}}}, {6, {{2, 0}}}}), tree[2][0]);

  // Writes to channels that are not registered change nothing.
  const std::string before = ts.serializeToBlob();
  ts.setTimestamp(8, 0, 5, 0, 1);
  ts.setTimestamp(2, 7, 5, 0, 1);
  ts.setTimestamp(2, 0, 4, 0, 1);
  ts.setTimestampMax(8, 0, 0, 1);
  ts.setTimestampMax(2, 7, 0, 1);
  ts.unregisterUpstreamSlice(1, 8, 0, 5);
  ts.registerUpstreamSlice(1, 8, 0, 5);  // the operator is not registered
  EXPECT_EQ(before, ts.serializeToBlob());
  EXPECT_EQ(0, ts.getTimestamp(8, 0, 5, 0));
}

// On the vector form, getMaxTimestamp reads 0, the one-argument setTimestamp and
// setTimestampOnlyIfNotSetYet leave entries alone, and compareTo returns 0.
TEST_F(StateTimestampVectorTest, KeepsTheInterfaceBehaviourForWholeTableOperations) {
  ts.setTimestamp(2, 0, 5, 1, 70);
  EXPECT_EQ(0, ts.getMaxTimestamp());
  ts.setTimestamp(kMax);
  ts.setTimestampOnlyIfNotSetYet(2, 0, 5, 2, 3);
  EXPECT_EQ(70, ts.getTimestamp(2, 0, 5, 1));
  EXPECT_EQ(0, ts.getTimestamp(2, 0, 5, 2));
  StateTimestampSimple other;
  other.registerUpstreamOperator(2, 1, 2);
  other.setTimestamp(2, 0, 0, 1, 100);
  EXPECT_EQ(0, ts.compareTo(&other));
}

// Slice 1 has no replicas and operator 4 has no entries, so both appear in the blob as empty maps.
TEST_F(StateTimestampVectorTest, SerializedFormRoundTrips) {
  ts.setTimestamp(2, 0, 5, 1, 7);
  ts.setTimestamp(2, 0, 6, 3, -9);
  ts.registerUpstreamOperator(4, 1, 1);
  const std::string blob = ts.serializeToBlob();
  EXPECT_EQ('\0', blob.back());
  StateTimestampCodec::VectorTree tree;
  ASSERT_TRUE(StateTimestampCodec::decode(blob.data(), blob.size(), &tree, nullptr));
  const StateTimestampCodec::VectorTree expected = {
      {2, {{0, {{5, {{1, 7}}}, {6, {{3, -9}}}}}, {1, {}}}}, {4, {{0, {}}}}};
  EXPECT_EQ(expected, tree);

  StateTimestampVector restored;
  // Operator 9 exists only before the restore; afterwards its maximum is -1 because it is gone.
  restored.registerUpstreamOperator(9, 1, 1);
  ASSERT_TRUE(restored.deserializeFromBlob(blob.data(), blob.size()));
  EXPECT_EQ(blob, restored.serializeToBlob());
  EXPECT_EQ(7, restored.getTimestampMax(2, 0, 1));
  EXPECT_EQ(-1, restored.getTimestampMax(9, 0, 0));

  // Snapshot used to prove that the later rejected blob leaves the content unchanged.
  const std::string held = restored.serializeToBlob();
  // Through a buffer whose array a memory record takes over and frees.
  Buffer* buffer = ts.serialize();
  ASSERT_NE(nullptr, buffer);
  StateTimestampVector fromBuffer;
  fromBuffer.deserialize(buffer);
  EXPECT_EQ(blob, fromBuffer.serializeToBlob());
  // The buffer's data is handed to the view before the Buffer object is deleted; the view is
  // deleted only when its counter reaches zero.
  auto* view = new utils::BufferGC(buffer->getData(), buffer->getSize(), new utils::MemoryRecordSystem(buffer->getData()));
  delete buffer;
  view->incReferenceCounter();
  if (view->decReferenceCounterAndTryToGarbageCollect()) delete view;

  std::string bad = blob;
  // Replacing the final NUL makes the blob invalid.
  bad[bad.size() - 1] = 'x';
  EXPECT_FALSE(restored.deserializeFromBlob(bad.data(), bad.size()));
  EXPECT_EQ(held, restored.serializeToBlob());
}

}  // namespace
}  // namespace layers
}  // namespace corvalinthus
