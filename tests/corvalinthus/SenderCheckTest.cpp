// What a node remembers of the manager record read for a peer that sent a
// request only the manager's node may send: one read per peer until the
// manager changes, and a read that a manager change overtook is not
// remembered (it may name the manager that was just replaced). The node
// tests cover the drops and their log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "corvalinthus/SenderCheck.h"

namespace {

using corvalinthus::SenderCheck;

const int kPeer = 4;
const int kOldManager = 2;

struct RecordedCase {
  const char* name;
  bool changeDuringRead;  // a manager change lands between lookUpOnce and the store
  bool changeAfterStore;  // one lands after the store
  bool recorded;          // kOldManager is then taken for the manager's node
};

void PrintTo(const RecordedCase& c, std::ostream* os) { *os << c.name; }

class SenderCheckRecordedTest : public testing::TestWithParam<RecordedCase> {};

TEST_P(SenderCheckRecordedTest, AReadIsRememberedOnlyWhileNoManagerChangeCameSinceItsTicket) {
  const RecordedCase& c = GetParam();
  SenderCheck check;
  uint64_t generation = 0;
  ASSERT_TRUE(check.lookUpOnce(kPeer, &generation));
  if (c.changeDuringRead) check.managerChanged();
  check.setRecordedManager(kOldManager, generation);
  if (c.changeAfterStore) check.managerChanged();
  EXPECT_EQ(check.isRecordedManager(kOldManager), c.recorded);
  EXPECT_FALSE(check.isRecordedManager(kPeer));
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderCheckRecordedTest,
                         testing::Values(RecordedCase{"NoChange", false, false, true},
                                         RecordedCase{"ChangeDuringTheRead", true, false, false},
                                         RecordedCase{"ChangeAfterTheStore", false, true, false}),
                         [](const testing::TestParamInfo<RecordedCase>& info) { return std::string(info.param.name); });

TEST(SenderCheckTest, EachPeerReadsOncePerManagerAndAFreshTicketAfterAChangeIsRemembered) {
  SenderCheck check;
  uint64_t first = 0;
  uint64_t again = 0;
  ASSERT_TRUE(check.lookUpOnce(kPeer, &first));
  EXPECT_FALSE(check.lookUpOnce(kPeer, &again));
  EXPECT_TRUE(check.lookUpOnce(kPeer + 1, &again));
  check.managerChanged();

  uint64_t fresh = 0;
  ASSERT_TRUE(check.lookUpOnce(kPeer, &fresh));
  // The overtaken read does not displace what the fresh one finds.
  check.setRecordedManager(kPeer, fresh);
  check.setRecordedManager(kOldManager, first);
  EXPECT_TRUE(check.isRecordedManager(kPeer));
  EXPECT_FALSE(check.isRecordedManager(kOldManager));
  EXPECT_FALSE(check.isRecordedManager(-1));
}

}  // namespace
