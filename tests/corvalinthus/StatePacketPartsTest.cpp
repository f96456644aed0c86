// A bucket's state in parts: what the sender cuts comes together again
// byte for byte at the receiver, every part within the frame limit and
// opening with its zero prefix; and a part that does not continue its
// bucket where it stopped (or a connection that ended) leaves nothing
// half-applied.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ControlMessage.pb.h"
#include "corvalinthus/StatePacketParts.h"
#include "corvalinthus/utils/BufferGC.h"

namespace {

using corvalinthus::StatePacketParts;
using corvalinthus::utils::BufferGC;

// Each n from 0 to 3 gets its own address inside a static array. The receiver can then tell parts
// from different connections apart by pointer alone.
core::net::TCPConnection* connectionNo(int n) {
  // Only a key to the receiver: never dereferenced.
  static char slots[4];
  return reinterpret_cast<core::net::TCPConnection*>(&slots[n]);
}

// Builds a header with every field the receiver checks. partoffset counts bucket bytes only, while
// payloadSize is the part's full length with its prefix included.
StatePacketMessage header(int sliceUId, int bucket, int token, int offset, int bucketSize, int payloadSize) {
  StatePacketMessage h;
  h.set_operatoriddest(1);
  h.set_sliceiddest(0);
  h.set_sliceuiddest(sliceUId);
  h.set_bucketindex(bucket);
  h.set_transactiontoken(token);
  h.set_payloadsize(payloadSize);
  h.set_partoffset(offset);
  h.set_bucketsize(bucketSize);
  return h;
}

// A bucket is built from views of given sizes and cut into parts, and each part is fed to a
// receiver as it is produced. The bytes rebuilt at the end must equal the bucket.
TEST(StatePacketPartsTest, WhatIsCutArrivesWholeWithEveryPartUnderTheLimit) {
  struct Case {
    const char* name;
    std::vector<int> records;  // view sizes
    int payloadLimit;
  };
  // The bucket bytes one full part carries. ExactlyTwoParts totals 8 + (2*chunk - 8) = 2*chunk and
  // so needs two full parts; OneByteOverOnePart needs a second part holding one byte.
  const int chunk = 4096 - StatePacketParts::kPrefixSize;
  const std::vector<Case> cases = {
      {"RecordsSpanningParts", {8, 10000, 8, 40}, 4096},
      {"ExactlyTwoParts", {8, 2 * chunk - 8}, 4096},
      {"OneByteOverOnePart", {chunk + 1}, 4096},
      {"ExactlyOnePart", {chunk}, 4096},
      {"ManySmallViews", std::vector<int>(3000, 7), 4096},
      {"EmptyViewsBetween", {0, 5000, 0, 0, 3000, 0}, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bucket;
    std::vector<std::string> storage;
    for (int size : c.records) {
      std::string bytes;
      // Each byte depends on its position in the whole bucket, so a part that is shifted or
      // reordered will not compare equal.
      for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((bucket.size() + bytes.size()) * 131 % 251));
      bucket += bytes;
      storage.push_back(bytes);
    }
    std::list<BufferGC*> records;
    std::vector<std::unique_ptr<BufferGC>> views;
    // The views are taken only after storage is complete, because growing the vector could move
    // the strings' bytes and leave the views pointing at old memory.
    for (std::string& bytes : storage) {
      views.emplace_back(new BufferGC(&bytes[0], static_cast<int>(bytes.size()), nullptr));
      records.push_back(views.back().get());
    }
    const int total = static_cast<int>(bucket.size());

    StatePacketParts receiver;
    int parts = 0, expectedOffset = 0;
    std::unique_ptr<char[]> whole;
    // The callback gets, for each part, its bucket offset, the views that make it up and its size
    // with the prefix included.
    StatePacketParts::cut(records, total, c.payloadLimit, [&](int offset, std::list<BufferGC*>* part, int size) {
      ++parts;
      EXPECT_EQ(offset, expectedOffset);
      EXPECT_LE(size, c.payloadLimit);
      std::string payload;
      for (BufferGC* view : *part) payload.append(static_cast<char*>(view->getData()), view->getSize());
      ASSERT_EQ(static_cast<int>(payload.size()), size);
      EXPECT_EQ(payload.substr(0, StatePacketParts::kPrefixSize), std::string(StatePacketParts::kPrefixSize, '\0'));
      // Only the data after the prefix advances the offset; the next part must start exactly here.
      expectedOffset += size - StatePacketParts::kPrefixSize;
      std::string why, dropped;
      StatePacketParts::Outcome outcome = receiver.add(connectionNo(0), header(3, 1, 9, offset, total, size),
                                                       payload.data(), size, &whole, &why, &dropped);
      // Only the part that brings the bytes received up to total reports COMPLETE; every part
      // before it reports INCOMPLETE.
      EXPECT_EQ(outcome, expectedOffset == total ? StatePacketParts::COMPLETE : StatePacketParts::INCOMPLETE) << why;
      EXPECT_EQ(dropped, "");
    });
    // This is ceiling division: chunk bytes take one part, and chunk + 1 bytes take two.
    EXPECT_EQ(parts, (total + chunk - 1) / chunk);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::string(whole.get(), total), bucket);
  }
}

// Each step sends one part, and bytes counts data after the prefix. dropsUnfinished means a
// half-received bucket was discarded. Gap shows that after a drop even the correct offset 4 is
// refused, because nothing remains to continue. In AnotherTokenStartsAfresh, a new token at offset
// 0 replaces the unfinished bucket and then completes on its own.
TEST(StatePacketPartsTest, APartThatDoesNotContinueItsBucketDropsIt) {
  struct Step {
    int connection;
    int sliceUId;
    int token;
    int offset;
    int bucketSize;
    int bytes;
    StatePacketParts::Outcome outcome;
    bool dropsUnfinished;
  };
  const auto I = StatePacketParts::INCOMPLETE;
  const auto C = StatePacketParts::COMPLETE;
  const auto D = StatePacketParts::DROPPED;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool forgetConnectionZeroBeforeLast = false;
  };
  const std::vector<Case> cases = {
      {"NoStart", {{0, 3, 9, 4, 10, 4, D, false}}},
      {"Gap", {{0, 3, 9, 0, 10, 4, I, false}, {0, 3, 9, 6, 10, 4, D, true}, {0, 3, 9, 4, 10, 6, D, false}}},
      {"Overlap", {{0, 3, 9, 0, 10, 4, I, false}, {0, 3, 9, 2, 10, 8, D, true}}},
      {"AnotherTokenStartsAfresh", {{0, 3, 9, 0, 10, 4, I, false}, {0, 3, 8, 0, 10, 4, I, true},
                                    {0, 3, 8, 4, 10, 6, C, false}}},
      {"AnotherSizeStartsAfresh", {{0, 3, 9, 0, 10, 4, I, false}, {0, 3, 9, 0, 12, 4, I, true}}},
      {"PastTheBucketsEnd", {{0, 3, 9, 0, 10, 11, D, false}, {0, 3, 9, 8, 10, 4, D, false}}},
      {"EmptyBucket", {{0, 3, 9, 0, 0, 0, D, false}}},
      {"ConnectionsAndSlicesApart", {{0, 3, 9, 0, 10, 4, I, false}, {1, 3, 9, 0, 10, 4, I, false},
                                     {0, 4, 9, 0, 10, 4, I, false}, {1, 3, 9, 4, 10, 6, C, false},
                                     {0, 3, 9, 4, 10, 6, C, false}, {0, 4, 9, 4, 10, 6, C, false}}},
      {"ForgottenWithItsConnection", {{0, 3, 9, 0, 10, 4, I, false}, {1, 3, 9, 0, 10, 4, I, false},
                                      {1, 3, 9, 4, 10, 6, C, false}, {0, 3, 9, 4, 10, 6, D, false}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatePacketParts receiver;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      // Forgetting connection 0 discards its unfinished bucket. Its continuation is then dropped,
      // while connection 1's bucket for the same slice still completes.
      if (c.forgetConnectionZeroBeforeLast && i + 1 == c.steps.size()) receiver.forget(connectionNo(0));
      std::string payload = std::string(StatePacketParts::kPrefixSize, '\0') + std::string(s.bytes, 'x');
      int size = static_cast<int>(payload.size());
      std::unique_ptr<char[]> whole;
      std::string why, dropped;
      StatePacketParts::Outcome outcome =
          receiver.add(connectionNo(s.connection), header(s.sliceUId, 1, s.token, s.offset, s.bucketSize, size),
                       payload.data(), size, &whole, &why, &dropped);
      EXPECT_EQ(outcome, s.outcome) << why;
      // These checks hold for every step: a reason is given exactly when a part is dropped, and
      // the whole bucket is handed out exactly on COMPLETE.
      EXPECT_EQ(!dropped.empty(), s.dropsUnfinished) << dropped;
      EXPECT_EQ(outcome == D, !why.empty());
      EXPECT_EQ(whole != nullptr, outcome == C);
    }
  }
}

// A part whose offset is set but whose bucket size has been cleared is refused with a reason
// rather than taken as a new bucket.
TEST(StatePacketPartsTest, APartNamingOnlyOneOfItsFieldsIsDropped) {
  StatePacketParts receiver;
  StatePacketMessage h = header(3, 1, 9, 0, 10, 14);
  h.clear_bucketsize();
  std::string payload(14, '\0');
  std::unique_ptr<char[]> whole;
  std::string why, dropped;
  EXPECT_EQ(receiver.add(connectionNo(0), h, payload.data(), 14, &whole, &why, &dropped), StatePacketParts::DROPPED);
  EXPECT_NE(why, "");
}

}  // namespace
