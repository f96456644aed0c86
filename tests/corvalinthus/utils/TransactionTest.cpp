// A transaction completes exactly once, when its issuer has added its last
// token and every token has come back, whatever the order; it reports the
// outcome of its pair (or starts a second stage), runs migration steps before
// the manager hears of it, and keeps every other transaction's outcome apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/lang/RuntimeException.h"
#include "corvalinthus/CloudControl.h"
#include "corvalinthus/utils/ActionInternal.h"
#include "corvalinthus/utils/Transaction.h"
#include "support/CapturedLog.h"
#include "TransactionTestSupport.h"

namespace {

using namespace corvalinthus::utils;
using corvalinthus::Action;
using corvtest::FakeControl;
using corvtest::Outcome;
using corvtest::Payloads;
using corvtest::RecordingManager;

// Tests that capture logs listen on this logger name, and the expected log lines below all carry
// it after the level.
const char* kLogger = "corvalinthus.utils.Transaction";

// One row per internal success action: what the manager hears when the single completion succeeds
// or fails, and what the fake control records as the follow-up in each case.
struct PairCase {
  ActionInternal internal;        // the _SUCCESS value
  Action onSuccess;               // NOOP: a second stage starts instead
  Action onFailure;
  const char* followUpOnSuccess;  // "" for none
  const char* followUpOnFailure;  // "" for none: the migration it ends
};

// payload4 40, payload5 50, payload7 70 tell which payload a follow-up got.
const PairCase kPairs[] = {
    {InternalCreateOperator_SUCCESS, corvalinthus::CreateOperator_SUCCESS, corvalinthus::CreateOperator_FAILED, "", ""},
    {InternalRemoveOperator_SUCCESS, corvalinthus::RemoveOperator_SUCCESS, corvalinthus::RemoveOperator_FAILED, "", ""},
    {InternalWireOperator_SUCCESS, corvalinthus::WireOperator_SUCCESS, corvalinthus::WireOperator_FAILED, "", ""},
    {InternalUnwireOperator_SUCCESS, corvalinthus::UnwireOperator_SUCCESS, corvalinthus::UnwireOperator_FAILED, "", ""},
    {InternalDeployOperatorSliceStep1_SUCCESS, corvalinthus::NOOP, corvalinthus::DeployOperatorSlice_FAILED,
     "deploy 70 done", "step 1 failed 70"},
    {InternalDeployOperatorSliceStep2_SUCCESS, corvalinthus::DeployOperatorSlice_SUCCESS,
     corvalinthus::DeployOperatorSlice_FAILED, "step 1 40", "step 1 failed 40"},
    {InternalRemoveOperatorSliceStep1_SUCCESS, corvalinthus::NOOP, corvalinthus::RemoveOperatorSlice_FAILED,
     "remove 40 done", "step 6 failed 40"},
    {InternalRemoveOperatorSliceStep2_SUCCESS, corvalinthus::RemoveOperatorSlice_SUCCESS,
     corvalinthus::RemoveOperatorSlice_FAILED, "step 6 40", "step 6 failed 40"},
    {InternalLaunchOperatorSliceAll_SUCCESS, corvalinthus::LaunchOperatorSlice_SUCCESS,
     corvalinthus::LaunchOperatorSlice_FAILED, "step 4 40", "step 4 failed 40"},
    {InternalLaunchOperatorSliceGenerate_SUCCESS, corvalinthus::LaunchOperatorSliceGenerate_SUCCESS,
     corvalinthus::LaunchOperatorSliceGenerate_FAILED, "", ""},
    {InternalLaunchOperatorSliceConsume_SUCCESS, corvalinthus::LaunchOperatorSliceConsume_SUCCESS,
     corvalinthus::LaunchOperatorSliceConsume_FAILED, "step 2 40", "step 2 failed 40"},
    {InternalLaunchOperatorSliceProcess_SUCCESS, corvalinthus::LaunchOperatorSliceProcess_SUCCESS,
     corvalinthus::LaunchOperatorSliceProcess_FAILED, "", ""},
    {InternalLaunchOperatorSliceReceive_SUCCESS, corvalinthus::LaunchOperatorSliceReceive_SUCCESS,
     corvalinthus::LaunchOperatorSliceReceive_FAILED, "", ""},
    {InternalLaunchOperatorSliceSend_SUCCESS, corvalinthus::LaunchOperatorSliceSend_SUCCESS,
     corvalinthus::LaunchOperatorSliceSend_FAILED, "", ""},
    {InternalTeardownOperatorSliceAll_SUCCESS, corvalinthus::TeardownOperatorSlice_SUCCESS,
     corvalinthus::TeardownOperatorSlice_FAILED, "step 5 40", "step 5 failed 40"},
    {InternalTeardownOperatorSliceGenerate_SUCCESS, corvalinthus::TeardownOperatorSliceGenerate_SUCCESS,
     corvalinthus::TeardownOperatorSliceGenerate_FAILED, "", ""},
    {InternalTeardownOperatorSliceConsume_SUCCESS, corvalinthus::TeardownOperatorSliceConsume_SUCCESS,
     corvalinthus::TeardownOperatorSliceConsume_FAILED, "", ""},
    {InternalTeardownOperatorSliceProcess_SUCCESS, corvalinthus::TeardownOperatorSliceProcess_SUCCESS,
     corvalinthus::TeardownOperatorSliceProcess_FAILED, "", ""},
    {InternalTeardownOperatorSliceReceive_SUCCESS, corvalinthus::TeardownOperatorSliceReceive_SUCCESS,
     corvalinthus::TeardownOperatorSliceReceive_FAILED, "", ""},
    {InternalTeardownOperatorSliceSend_SUCCESS, corvalinthus::TeardownOperatorSliceSend_SUCCESS,
     corvalinthus::TeardownOperatorSliceSend_FAILED, "", ""},
    {InternalCheckpointOperatorSlice_SUCCESS, corvalinthus::CheckpointOperatorSlice_SUCCESS,
     corvalinthus::CheckpointOperatorSlice_FAILED, "", ""},
    {InternalRecoverOperatorSlice_SUCCESS, corvalinthus::RecoverOperatorSlice_SUCCESS,
     corvalinthus::RecoverOperatorSlice_FAILED, "", ""},
    {InternalSyncOperatorSlice_SUCCESS, corvalinthus::SyncOperatorSlice_SUCCESS, corvalinthus::SyncOperatorSlice_FAILED,
     "step 3 50", "step 3 failed 50"},
};

// Each row is run twice, with one token completed as success and then as failure. Both the
// reported action and the follow-up list must match the row exactly.
TEST(Transaction, EachPairReportsItsOutcomeAndStartsItsFollowUpOnlyOnSuccess) {
  Payloads p;
  p.payload4 = 40;
  p.payload5 = 50;
  p.payload7 = 70;
  for (const PairCase& c : kPairs) {
    // The loop covers every row, so a failure is labelled with the number of the internal action
    // being checked.
    SCOPED_TRACE("internal action " + std::to_string(c.internal));
    for (bool success : {true, false}) {
      RecordingManager manager;
      FakeControl control(&manager);
      // A request for one token returns a list with exactly one token, and that token is the one
      // completed next.
      int token = control.request(c.internal, 1, p)[0];
      // With no description and one completion, the outcome text is just this answer.
      control.complete(success, token, "done");
      std::vector<Outcome> outcomes = manager.outcomes();
      Action expected = success ? c.onSuccess : c.onFailure;
      // NOOP marks a pair whose success starts a second stage. The fake control does not chain one
      // here, so the manager hears nothing.
      if (expected == corvalinthus::NOOP) {
        EXPECT_TRUE(outcomes.empty());
      } else {
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].action, expected);
        EXPECT_EQ(outcomes[0].message, "done");
      }
      std::vector<std::string> followUps;
      const char* followUp = success ? c.followUpOnSuccess : c.followUpOnFailure;
      // An empty string in the row means no follow-up, so the expected list stays empty. For
      // example, a successful Sync expects "step 3 50", a follow-up that got payload5.
      if (*followUp) followUps.push_back(followUp);
      EXPECT_EQ(control.followUps, followUps) << (success ? "success" : "failure");
      // A finished transaction must have left the set, whatever its outcome.
      EXPECT_EQ(control.pending(), 0u);
    }
  }
}

// Every launch and teardown mode maps to its public outcome. A mode outside the enumeration, such
// as 6 or -1, falls back to the ALL outcomes.
TEST(Transaction, LaunchAndTearDownModesBridgeToThePublicOutcomes) {
  using Mode = corvalinthus::CloudControl::LaunchTeardownMode;
  struct {
    // Kept as a plain int so that out-of-range modes can sit in the same table as the enumerators.
    int mode;
    Action launch, tearDown;
  } cases[] = {
      {Mode::ALL, corvalinthus::LaunchOperatorSlice_SUCCESS, corvalinthus::TeardownOperatorSlice_SUCCESS},
      {Mode::RECEIVE, corvalinthus::LaunchOperatorSliceReceive_SUCCESS,
       corvalinthus::TeardownOperatorSliceReceive_SUCCESS},
      {Mode::CONSUME, corvalinthus::LaunchOperatorSliceConsume_SUCCESS,
       corvalinthus::TeardownOperatorSliceConsume_SUCCESS},
      {Mode::GENERATE, corvalinthus::LaunchOperatorSliceGenerate_SUCCESS,
       corvalinthus::TeardownOperatorSliceGenerate_SUCCESS},
      {Mode::PROCESS, corvalinthus::LaunchOperatorSliceProcess_SUCCESS,
       corvalinthus::TeardownOperatorSliceProcess_SUCCESS},
      {Mode::SEND, corvalinthus::LaunchOperatorSliceSend_SUCCESS, corvalinthus::TeardownOperatorSliceSend_SUCCESS},
      {6, corvalinthus::LaunchOperatorSlice_SUCCESS, corvalinthus::TeardownOperatorSlice_SUCCESS},
      {-1, corvalinthus::LaunchOperatorSlice_SUCCESS, corvalinthus::TeardownOperatorSlice_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    EXPECT_EQ(toAction(launchActionInternal(c.mode)), c.launch);
    EXPECT_EQ(toAction(tearDownActionInternal(c.mode)), c.tearDown);
  }
  // Values that are no internal action report nothing.
  EXPECT_EQ(toAction(-1), corvalinthus::NOOP);
  // The value just past the last internal action is outside the range and maps to NOOP, like -1.
  EXPECT_EQ(toAction(kActionInternalLast + 1), corvalinthus::NOOP);
}

// Three tokens, answered in every order, with no failure or one failure at
// each position (and two failures, which must not step past the pair).
TEST(Transaction, SeveralTokensCompleteOnceAfterTheLastInAnyOrder) {
  // The payloads only shape the description text passed below. Completion is not judged by them.
  Payloads p;
  p.payload1 = "source";
  p.payload2 = "sink";
  const char* wiring = "Wiring operator source with operator sink";
  std::vector<std::vector<bool>> failurePatterns = {
      {false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}, {true, true, false}};
  // Five patterns times six orders gives 30 runs. The two-failure pattern must still give one
  // FAILED outcome.
  for (const std::vector<bool>& failing : failurePatterns) {
    // The order starts sorted, so next_permutation visits all six orders before it returns false.
    std::vector<int> order = {0, 1, 2};
    do {
      RecordingManager manager;
      FakeControl control(&manager);
      // Three tokens are issued, and the description becomes the first line of the outcome text.
      std::vector<int> tokens = control.request(InternalWireOperator_SUCCESS, 3, p, wiring);
      std::string expectedText = wiring;
      for (size_t i = 0; i < order.size(); i++) {
        int token = tokens[order[i]];
        std::string answer = "answer " + std::to_string(token);
        control.complete(!failing[order[i]], token, answer.c_str());
        // Answers are appended in completion order, not token order. For the order {2,0,1}, the
        // text is the description, then token 2's answer, then 0's, then 1's.
        expectedText += "\n" + answer;
        // Until the last token comes back, nothing is reported and the transaction stays in the
        // set.
        if (i + 1 < order.size()) {
          ASSERT_TRUE(manager.outcomes().empty());
          ASSERT_EQ(control.pending(), 1u);
        }
      }
      // Any single failed completion makes the whole pair fail.
      bool anyFailed = std::find(failing.begin(), failing.end(), true) != failing.end();
      std::vector<Outcome> outcomes = manager.outcomes();
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_EQ(outcomes[0].action, anyFailed ? corvalinthus::WireOperator_FAILED : corvalinthus::WireOperator_SUCCESS);
      EXPECT_EQ(outcomes[0].message, expectedText);
      EXPECT_EQ(control.pending(), 0u);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A transaction whose tokens are all back still waits until its issuer declares that no more
// tokens follow.
TEST(Transaction, CompletesInItsOwnRequestsScanWhenNothingIsLeftToWaitFor) {
  RecordingManager manager;
  FakeControl control(&manager);

  // Every completion is back before the request says it has sent its last.
  FakeControl::Transaction* t = control.begin(InternalCheckpointOperatorSlice_SUCCESS);
  // Both tokens are taken before finish, so the issuer could still add more at this point.
  int first = control.take(t), second = control.take(t);
  control.complete(true, first, "one");
  control.complete(false, second, "two");
  // All completions are in, but the transaction stays pending because its issuer has not finished.
  EXPECT_TRUE(manager.outcomes().empty());
  EXPECT_EQ(control.pending(), 1u);
  // finish ends token adding and runs the issuer's own scan, which finds the transaction complete
  // and reports it.
  control.finish(t);
  ASSERT_EQ(manager.outcomes().size(), 1u);
  // FAILED because the second completion failed. The text joins the answers with a newline, with
  // no description line.
  EXPECT_EQ(manager.outcomes()[0].action, corvalinthus::CheckpointOperatorSlice_FAILED);
  EXPECT_EQ(manager.outcomes()[0].message, "one\ntwo");

  // A request that sent nothing succeeds with an empty, non-null text.
  control.request(InternalRecoverOperatorSlice_SUCCESS, 0);
  ASSERT_EQ(manager.outcomes().size(), 2u);
  EXPECT_EQ(manager.outcomes()[1].action, corvalinthus::RecoverOperatorSlice_SUCCESS);
  // The manager receives a text, even though it is empty.
  EXPECT_TRUE(manager.outcomes()[1].hasMessage);
  EXPECT_EQ(manager.outcomes()[1].message, "");

  // A refusal fails the transaction before its scan.
  t = control.begin(InternalTeardownOperatorSliceSend_SUCCESS);
  // Marking it failed twice still yields a single FAILED outcome, even with no tokens at all.
  t->setFailed();
  t->setFailed();
  control.finish(t);
  ASSERT_EQ(manager.outcomes().size(), 3u);
  EXPECT_EQ(manager.outcomes()[2].action, corvalinthus::TeardownOperatorSliceSend_FAILED);
}

// Tokens that belong to no transaction, or that were already used, change no outcome and add no
// log line.
TEST(Transaction, ForeignAndRepeatedTokensChangeNothingAndLeaveNoTrace) {
  RecordingManager manager;
  FakeControl control(&manager);
  FakeControl::Transaction* a = control.begin(InternalCreateOperator_SUCCESS);
  // Transaction a waits for two tokens, and b waits for one.
  int a0 = control.take(a), a1 = control.take(a);
  control.finish(a);
  FakeControl::Transaction* b = control.begin(InternalWireOperator_SUCCESS);
  int b0 = control.take(b);
  control.finish(b);

  // Capture starts only after both requests, so the lines checked below come from completions
  // alone.
  corvtest::CapturedLog log(kLogger);
  control.complete(false, 99, "stray");  // no transaction holds 99
  // a stays pending after this failure, because a1 is still outstanding.
  control.complete(false, a0, "a0 failed");
  // b completes successfully here, even though a has a failed completion.
  control.complete(true, b0, "b0");  // a's failure is not b's
  control.complete(true, a1, "a1");
  // Both repeats come after their transactions have completed and are dropped silently.
  control.complete(false, a1, "a1 again");  // already taken
  control.complete(false, b0, "b0 again");

  std::vector<Outcome> outcomes = manager.outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  // b completed first, so it is reported first. a's text lists its answers in the order they came
  // back.
  EXPECT_EQ(outcomes[0].action, corvalinthus::WireOperator_SUCCESS);
  EXPECT_EQ(outcomes[0].message, "b0");
  EXPECT_EQ(outcomes[1].action, corvalinthus::CreateOperator_FAILED);
  EXPECT_EQ(outcomes[1].message, "a0 failed\na1");
  // Only the two real completions log a processing line, in the order their transactions
  // completed.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG corvalinthus.utils.Transaction - Processing transaction: 5",
                                                   "DEBUG corvalinthus.utils.Transaction - Processing transaction: 2"}));
}

// With stage chaining on, a successful first deployment stage reports nothing. Only the second
// stage reaches the manager.
TEST(Transaction, DeploymentRunsItsSecondStageAndReportsOnlyTheSecond) {
  RecordingManager manager;
  FakeControl control(&manager);
  // This makes the fake control start a second-stage transaction when the first succeeds, handing
  // out token 1.
  control.chainStageTwo = true;
  Payloads p{"node1", "counter", 3, 7, 0, 12};
  std::vector<std::string> followUpsAtOutcome;
  // Takes a snapshot of the follow-ups at the moment the manager hears the outcome, to prove the
  // ordering checked later.
  manager.onOutcome = [&](corvalinthus::ActionRecord*) { followUpsAtOutcome = control.followUps; };

  // The first stage's success starts the deploy follow-up and the second stage, which waits on
  // token 1.
  int token = control.request(InternalDeployOperatorSliceStep1_SUCCESS, 1, p)[0];
  control.complete(true, token, "Deployed slice 12");
  EXPECT_TRUE(manager.outcomes().empty());
  EXPECT_EQ(control.followUps, (std::vector<std::string>{"deploy 12 Deployed slice 12", "stage two token 1"}));
  // Completing token 1 ends the second stage.
  control.complete(true, 1, "");  // a wiring answer released by a peer's registration
  ASSERT_EQ(manager.outcomes().size(), 1u);
  Outcome o = manager.outcomes()[0];
  EXPECT_EQ(o.action, corvalinthus::DeployOperatorSlice_SUCCESS);
  // The second stage's text carries the first stage's answer, then a newline and the empty wiring
  // answer.
  EXPECT_EQ(o.message, "Deployed slice 12\n");
  // The second stage reports its own payloads, not the first stage's: payload4 is 12 while
  // payload1 and payload7 are empty.
  EXPECT_EQ(o.payload4, 12);
  EXPECT_EQ(o.payload1, "");
  EXPECT_EQ(o.payload7, 0);
  // Migration step 1 runs once the manager has heard of the deployment, so
  // the outcomes of the steps it starts follow this one.
  EXPECT_EQ(followUpsAtOutcome, (std::vector<std::string>{"deploy 12 Deployed slice 12", "stage two token 1"}));
  // "step 1 12" is appended only after the snapshot, so the migration step follows the outcome.
  EXPECT_EQ(control.followUps,
            (std::vector<std::string>{"deploy 12 Deployed slice 12", "stage two token 1", "step 1 12"}));

  // A refused or failed first stage reports the first stage's payloads and
  // starts nothing.
  token = control.request(InternalDeployOperatorSliceStep1_SUCCESS, 1, p)[0];
  // A failed first stage is reported directly, with no second stage.
  control.complete(false, token, "no such library");
  ASSERT_EQ(manager.outcomes().size(), 2u);
  o = manager.outcomes()[1];
  EXPECT_EQ(o.action, corvalinthus::DeployOperatorSlice_FAILED);
  EXPECT_EQ(o.payload1, "node1");
  EXPECT_EQ(o.payload2, "counter");
  // payload7 here comes from the first stage's payloads.
  EXPECT_EQ(o.payload7, 12);
  // ... but ends a migration towards that slice.
  ASSERT_EQ(control.followUps.size(), 4u);
  EXPECT_EQ(control.followUps[3], "step 1 failed 12");
}

// The manager may issue requests from its callback: no lock of the control
// API is held while outcomes are reported.
TEST(Transaction, ManagerCallbacksRunWithNoControlLockHeld) {
  RecordingManager manager;
  FakeControl control(&manager);
  int nested = 0;
  manager.onOutcome = [&](corvalinthus::ActionRecord* record) {
    // Both control locks must be free inside the callback, or the nested request below could
    // block.
    EXPECT_TRUE(control.transactionLock.tryLock());
    control.transactionLock.unlock();
    EXPECT_TRUE(control.transactionsSetLock.tryLock());
    control.transactionsSetLock.unlock();
    // nested guards against recursion: only the first outcome issues a request. That request has
    // zero tokens, so it completes inside this callback with a second CreateOperator_SUCCESS
    // outcome.
    if (record->getAction() == corvalinthus::CreateOperator_SUCCESS && nested++ == 0) {
      control.request(InternalCreateOperator_SUCCESS, 0);
    }
  };
  int token = control.request(InternalCreateOperator_SUCCESS, 1)[0];
  control.complete(true, token, "");
  // Two outcomes: the original one and the nested one. Both transactions have left the set.
  EXPECT_EQ(manager.outcomes().size(), 2u);
  EXPECT_EQ(control.pending(), 0u);
}

// One transaction whose processing throws does not keep the others of the
// same scan from being reported and freed.
TEST(Transaction, ExceptionsFromAnOutcomeAreLoggedAndTheScanGoesOn) {
  // Shows that an exception from one outcome does not stop the same scan from reporting and
  // freeing the other transactions.
  RecordingManager manager;
  FakeControl control(&manager);
  manager.onOutcome = [](corvalinthus::ActionRecord* record) {
    // One throws a standard exception, and the next throws a pointer to a core exception. Both
    // kinds must be caught.
    if (record->getPayload4() == 1) throw std::runtime_error("boom");
    if (record->getPayload4() == 2) throw new core::lang::RuntimeException("bang");
  };
  for (int i = 1; i <= 3; i++) {
    Payloads p;
    p.payload4 = i;
    // Transactions are built by hand and put in the set with no tokens. Each is marked finished,
    // so one scan finds all three complete.
    auto* t = new FakeControl::Transaction(&control, &manager, InternalRemoveOperator_SUCCESS, nullptr, nullptr,
                                           nullptr, i, 0, 0, 0, nullptr);
    t->setNoMoreTokens();
    control.transactionsSet.insert(t);
  }
  corvtest::CapturedLog log(kLogger);
  // One scan of the shared set, outside any request or completion.
  FakeControl::Transaction::onTransactionCompleted(&control.transactionsSet, &control.transactionsSetLock);
  EXPECT_EQ(manager.outcomes().size(), 3u);
  // The throwing transactions are still removed from the set.
  EXPECT_EQ(control.pending(), 0u);
  EXPECT_EQ(log.count("ERROR corvalinthus.utils.Transaction - Exception while processing a completed transaction: boom"),
            1);
  // A prefix match is used, since the line for the core exception may continue past its message.
  EXPECT_EQ(log.startingWith("ERROR corvalinthus.utils.Transaction - Exception while processing a completed "
                             "transaction: core::lang::Exception thrown: bang")
                .size(),
            1u);
}

// Shows that a transaction with no control that is deleted while tokens are outstanding reports
// nothing and only logs.
TEST(Transaction, PendingTokensAreDumpedAndTracedWithoutAnyCallback) {
  RecordingManager manager;
  corvtest::CapturedLog log(kLogger);
  auto* t = new Transaction(nullptr, &manager, InternalLaunchOperatorSliceAll_SUCCESS, nullptr, nullptr, nullptr, 5,
                            0, 0, 0, nullptr);
  // Tokens are added in descending order. The dump and trace below list them ascending, 3 then 4.
  t->addTransactionToken(4);
  t->addTransactionToken(3);
  t->setNoMoreTokens();
  // Not complete: both tokens are still out, even though no more will be added.
  EXPECT_FALSE(t->checkIfTransactionCompleted());
  t->debugOutput();
  // Deleting it traces each outstanding token and calls no manager callback.
  delete t;
  EXPECT_TRUE(manager.outcomes().empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG corvalinthus.utils.Transaction -  Transaction dump:",
                             "DEBUG corvalinthus.utils.Transaction -  Transaction token: 3",
                             "DEBUG corvalinthus.utils.Transaction -  Transaction token: 4",
                             "TRACE corvalinthus.utils.Transaction - Outstanding transaction token: 3",
                             "TRACE corvalinthus.utils.Transaction - Outstanding transaction token: 4",
                         }));
}

}  // namespace
