// What the manager reads from a completed request's record: the payloads by
// outcome as the published ActionRecord header lists them ("" and 0 for the
// unnamed ones, never a null text), the outcome text, and the queued
// completion's own copy of its payload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvalinthus/interface/ActionRecordImpl.h"
#include "corvalinthus/utils/ActionCompletedRecord.h"
#include "corvalinthus/utils/ActionInternal.h"
#include "TransactionTestSupport.h"

namespace {

using namespace corvalinthus::utils;
using corvalinthus::Action;
using corvtest::Outcome;
using corvtest::Payloads;

// One table row: the internal action and success flag a request completes with, the payloads and
// description it was made with, and the outcome the manager should then receive.
struct RecordCase {
  const char* what;
  ActionInternal internal;
  bool success;
  Payloads payloads;    // as the request passes them
  const char* message;  // the request's description, or null
  Outcome expected;     // message: description and the completion's text
};

// Each row pairs an internal action with a success flag, and the flag picks the public outcome.
// For example, InternalRemoveOperator_SUCCESS completed with false is expected as
// RemoveOperator_FAILED. A null description leaves only the completion's text, "ok", as the
// message. A given one is joined to it with a newline, as in "Create operator counter\nok".
const RecordCase kRecords[] = {
    {"create operator", InternalCreateOperator_SUCCESS, true, {"counter"}, "Create operator counter",
     {corvalinthus::CreateOperator_SUCCESS, "counter", "", "", 0, 0, 0, 0, true, "Create operator counter\nok"}},
    {"remove operator", InternalRemoveOperator_SUCCESS, false, {"counter", nullptr, 3}, nullptr,
     {corvalinthus::RemoveOperator_FAILED, "counter", "", "", 3, 0, 0, 0, true, "ok"}},
    {"wire operator", InternalWireOperator_SUCCESS, true, {"source", "counter", 2, 3},
     "Wiring operator source with operator counter",
     {corvalinthus::WireOperator_SUCCESS, "source", "counter", "", 2, 3, 0, 0, true,
      "Wiring operator source with operator counter\nok"}},
    {"unwire operator", InternalUnwireOperator_SUCCESS, false, {"source", "counter", 2, 3},
     "Unwiring operator source with operator counter",
     {corvalinthus::UnwireOperator_FAILED, "source", "counter", "", 2, 3, 0, 0, true,
      "Unwiring operator source with operator counter\nok"}},
    {"deployment refused or failed on the node", InternalDeployOperatorSliceStep1_SUCCESS, false,
     {"node1", "counter", 1, 3, 0, 12}, nullptr,
     {corvalinthus::DeployOperatorSlice_FAILED, "node1", "counter", "", 1, 3, 0, 12, true, "ok"}},
    {"deployment, second stage", InternalDeployOperatorSliceStep2_SUCCESS, true, {nullptr, nullptr, 12}, "deployed",
     {corvalinthus::DeployOperatorSlice_SUCCESS, "", "", "", 12, 0, 0, 0, true, "deployed\nok"}},
    {"remove slice", InternalRemoveOperatorSliceStep2_SUCCESS, true, {nullptr, nullptr, 12}, nullptr,
     {corvalinthus::RemoveOperatorSlice_SUCCESS, "", "", "", 12, 0, 0, 0, true, "ok"}},
    {"launch receive", InternalLaunchOperatorSliceReceive_SUCCESS, true, {nullptr, nullptr, 12}, nullptr,
     {corvalinthus::LaunchOperatorSliceReceive_SUCCESS, "", "", "", 12, 0, 0, 0, true, "ok"}},
    {"tear down send", InternalTeardownOperatorSliceSend_SUCCESS, false, {nullptr, nullptr, 12}, nullptr,
     {corvalinthus::TeardownOperatorSliceSend_FAILED, "", "", "", 12, 0, 0, 0, true, "ok"}},
    {"checkpoint", InternalCheckpointOperatorSlice_SUCCESS, false, {nullptr, nullptr, 12}, nullptr,
     {corvalinthus::CheckpointOperatorSlice_FAILED, "", "", "", 12, 0, 0, 0, true, "ok"}},
    {"recover", InternalRecoverOperatorSlice_SUCCESS, true, {nullptr, nullptr, 12}, nullptr,
     {corvalinthus::RecoverOperatorSlice_SUCCESS, "", "", "", 12, 0, 0, 0, true, "ok"}},
    {"sync", InternalSyncOperatorSlice_SUCCESS, true, {nullptr, nullptr, 12, 13}, nullptr,
     {corvalinthus::SyncOperatorSlice_SUCCESS, "", "", "", 12, 13, 0, 0, true, "ok"}},
};

// Each row gets a fresh manager and control, so the single outcome asserted below can only come
// from that row's request.
TEST(ActionRecord, PayloadsByOutcomeReachTheManager) {
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.what);
    corvtest::RecordingManager manager;
    corvtest::FakeControl control(&manager);
    // The token of the request's first record is what its completion must name; without a matching
    // token no outcome would reach the manager.
    int token = control.request(c.internal, 1, c.payloads, c.message)[0];
    // The text "ok" is what every row expects to find at the end of its message.
    control.complete(c.success, token, "ok");
    std::vector<Outcome> outcomes = manager.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    const Outcome& o = outcomes[0];
    const Outcome& e = c.expected;
    EXPECT_EQ(o.action, e.action);
    EXPECT_EQ(o.payload1, e.payload1);
    EXPECT_EQ(o.payload2, e.payload2);
    // Checked against a literal, since no row expects anything but "" here.
    EXPECT_EQ(o.payload3, "");
    EXPECT_EQ(o.payload4, e.payload4);
    EXPECT_EQ(o.payload5, e.payload5);
    EXPECT_EQ(o.payload6, e.payload6);
    EXPECT_EQ(o.payload7, e.payload7);
    // Every row expects a message, even when the request had no description, because the
    // completion's text alone fills it.
    EXPECT_TRUE(o.hasMessage);
    EXPECT_EQ(o.message, e.message);
  }
}

// The records the control API builds itself for the slices of a lost node:
// no texts and no message.
TEST(ActionRecord, AbsentTextsReadAsEmptyAndTheMessageMayBeNull) {
  // Null texts stand in for the names a lost node's slices no longer have. Slice 12 is the only
  // number given.
  corvalinthus::interface::ActionRecordImpl record(corvalinthus::RemoveOperatorSlice_SUCCESS, nullptr, nullptr,
                                                   nullptr, 12, 0, 0, 0, nullptr);
  ASSERT_NE(record.getPayload1(), nullptr);
  ASSERT_NE(record.getPayload2(), nullptr);
  ASSERT_NE(record.getPayload3(), nullptr);
  EXPECT_STREQ(record.getPayload1(), "");
  EXPECT_STREQ(record.getPayload3(), "");
  // Unlike the text payloads, a null message stays null and is not turned into "".
  EXPECT_EQ(record.getMessage(), nullptr);

  // Text payloads are the record's own copies; the message is borrowed.
  char name[] = "counter";
  char text[] = "done";
  corvalinthus::interface::ActionRecordImpl copied(corvalinthus::NOOP, name, name, name, 1, 2, 3, 4, nullptr);
  // Changing the source after construction shows the payloads were copied. Otherwise they would
  // now read "Xounter".
  name[0] = 'X';
  EXPECT_STREQ(copied.getPayload1(), "counter");
  EXPECT_STREQ(copied.getPayload2(), "counter");
  copied.setAction(corvalinthus::CreateOperator_FAILED);
  copied.setMessage(text);
  EXPECT_EQ(copied.getAction(), corvalinthus::CreateOperator_FAILED);
  // Pointer equality: the record keeps the caller's buffer itself, so that buffer must outlive the
  // record.
  EXPECT_EQ(copied.getMessage(), text);
  // The last of the four numbers passed to the constructor comes back as payload 7.
  EXPECT_EQ(copied.getPayload7(), 4);
}

TEST(ActionCompletedRecord, KeepsItsOwnCopyOfThePayload) {
  char payload[] = "Deployed slice 12";
  ActionCompletedRecord record(true, 7, payload);
  // Changing the caller's buffer after construction must not reach the record's payload.
  payload[0] = 'X';
  EXPECT_TRUE(record.isSuccess());
  EXPECT_EQ(record.getTransactionToken(), 7);
  EXPECT_STREQ(record.getPayload(), "Deployed slice 12");
  // A different address confirms a copy, not just equal contents at the moment of reading.
  EXPECT_NE(record.getPayload(), payload);

  // A null payload is read back as an empty text, never as null, and a token of -1 is kept as
  // given.
  ActionCompletedRecord empty(false, -1, nullptr);
  EXPECT_FALSE(empty.isSuccess());
  EXPECT_EQ(empty.getTransactionToken(), -1);
  ASSERT_NE(empty.getPayload(), nullptr);
  EXPECT_STREQ(empty.getPayload(), "");
}

}  // namespace
