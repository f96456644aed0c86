// The control API against a recording node and a recording manager: token
// order, refusals with their texts, transactions of several messages,
// wiring expansions, state flows, launch and tear-down by mode, the sync
// flag, migration, node loss, a change of manager, the destructor's
// warnings, and requests whose node calls throw.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvalinthus/Directory.h"
#include "corvalinthus/interface/CloudControlImpl.h"
#include "corvalinthus/utils/ManagerState.h"
#include "corvalinthus/utils/OperatorRecord.h"
#include "corvalinthus/utils/SliceUIdRecord.h"
#include "support/CapturedLog.h"
#include "support/RecordingControlRequests.h"
#include "support/RecordingManager.h"

namespace {

using corvalinthus::Action;
using corvalinthus::CloudControl;
using corvalinthus::Directory;
using corvalinthus::interface::CloudControlImpl;
using corvtest::Outcome;
using Lines = std::vector<std::string>;

const char kLogger[] = "corvalinthus.CloudControlImpl";

char* c(std::string& s) { return &s[0]; }

class CloudControlImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Directory::init();
    for (auto& node : std::vector<std::pair<std::string, int>>{{"n1", 1}, {"n2", 2}}) {
      std::string name = node.first;
      Directory::getInstance()->registerNode(c(name), node.second);
    }
    requests.deliver = [this](bool success, int token, char* payload) {
      control->onTransactionToken(success, token, payload);
    };
  }

  void TearDown() override {
    if (control != nullptr) {
      requests.drain();
      control->mute();
    }
    requests.deliver = nullptr;
    control.reset();
    Directory::release();
  }

  void build() { control.reset(new CloudControlImpl(&requests, nullptr, &manager)); }

  // Requests, each waiting for its answers.
  void create(std::string name) {
    delete control->createOperator(c(name));
    settle();
  }
  void deploy(std::string node, std::string op, int sliceId, int uid) {
    control->deployOperatorSlice(c(node), c(op), sliceId, uid);
    settle();
  }
  void wire(std::string src, std::string dest) {
    control->wireOperator(c(src), c(dest));
    settle();
  }
  void settle() { requests.drain(); }
  // Operator A of one slice, deployed as uid 10 on n1; what that reported
  // and sent is taken.
  void oneSliceOnN1() {
    create("A");
    requests.operatorParameters[operatorId("A")]["slices"] = "1";
    deploy("n1", "A", 0, 10);
    actions();
    requests.take();
  }

  int operatorId(std::string name) { return Directory::getInstance()->getOperatorId(c(name)); }

  // The actions the manager received since the last call.
  std::vector<Action> actions() {
    std::vector<Outcome> all = manager.outcomes();
    std::vector<Action> out;
    for (size_t i = seen; i < all.size(); ++i) out.push_back(all[i].action);
    seen = all.size();
    return out;
  }
  Outcome last() { return manager.outcomes().back(); }

  // Operator A with its two slices, uid 10 on n1 and uid 11 on n2.
  void deployTwoSlices() {
    create("A");
    requests.operatorParameters[operatorId("A")]["slices"] = "2";
    deploy("n1", "A", 0, 10);
    deploy("n2", "A", 1, 11);
  }

  // Only the request lines (the configuration reads are left out).
  Lines sent() {
    Lines out;
    for (const std::string& line : requests.take()) {
      if (line.rfind("getOperatorConfigImpl", 0) != 0) out.push_back(line);
    }
    return out;
  }

  corvtest::RecordingControlRequests requests;
  corvtest::RecordingManager manager;
  std::unique_ptr<CloudControlImpl> control;
  size_t seen = 0;
};

TEST_F(CloudControlImplTest, TokensFollowRequestOrderAndEachControlApiHasItsOwnRange) {
  build();
  create("A");
  deploy("n1", "A", 0, 10);
  control->launchOperatorSlice(10);
  control->checkpointOperatorSlice(10);
  settle();
  EXPECT_EQ(sent(), (Lines{"recoverManagerSystemStateZookeeper()", "registerOperatorZookeeper(A, logging=0, t0)",
                           "registerSliceZookeeper(1/100/0/10)", "deployOperatorSliceRPC(1/100/0/10, t1)",
                           "launchOperatorSliceRPC(1/100/0/10, mode 0, t2)",
                           "checkpointOperatorSliceRPC(1/100/0/10, t3)"}));
  EXPECT_EQ(actions(), (std::vector<Action>{corvalinthus::CreateOperator_SUCCESS,
                                            corvalinthus::DeployOperatorSlice_SUCCESS,
                                            corvalinthus::LaunchOperatorSlice_SUCCESS,
                                            corvalinthus::CheckpointOperatorSlice_SUCCESS}));
  std::vector<int> first = requests.issuedTokens();
  for (size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i], first[i - 1] + 1);

  // A second incarnation (a change of manager) while the first still has a
  // request outstanding; every completion reaches both, as after a change
  // of manager a late one reaches the new control API.
  corvtest::RecordingManager other;
  std::unique_ptr<CloudControlImpl> second(new CloudControlImpl(&requests, nullptr, &other));
  second->mute();
  requests.deliver = [&](bool success, int token, char* payload) {
    control->onTransactionToken(success, token, payload);
    second->onTransactionToken(success, token, payload);
  };
  requests.silent = {"launchOperatorSliceRPC"};
  control->launchOperatorSlice(10);
  int oldToken = requests.issuedTokens().back();
  std::string a = "A", n1 = "n1";
  delete second->createOperator(c(a));  // the record exists
  settle();
  second->deployOperatorSlice(c(n1), c(a), 0, 11);
  settle();
  second->launchOperatorSlice(11);
  int newToken = requests.issuedTokens().back();
  EXPECT_NE(oldToken, newToken);
  char ok[] = "ok";
  requests.deliver(true, oldToken, ok);
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::LaunchOperatorSlice_SUCCESS});
  std::vector<Outcome> seenByOther = other.outcomes();
  ASSERT_EQ(seenByOther.size(), 2u);
  EXPECT_EQ(seenByOther[0].action, corvalinthus::CreateOperator_FAILED);
  EXPECT_EQ(seenByOther[1].action, corvalinthus::DeployOperatorSlice_SUCCESS);
  requests.deliver(true, newToken, ok);
  EXPECT_EQ(other.outcomes().back().action, corvalinthus::LaunchOperatorSlice_SUCCESS);
  EXPECT_EQ(actions(), std::vector<Action>{});
  requests.drain();
  requests.deliver = [this](bool success, int token, char* payload) {
    control->onTransactionToken(success, token, payload);
  };
}

TEST_F(CloudControlImplTest, RefusalsReportTheirFailureOnTheCallingThreadWithTheirText) {
  build();
  create("A");
  deploy("n1", "A", 0, 10);
  requests.operatorParameters[operatorId("A")]["slices"] = "2";
  // C's record could not be written: its name is recorded, it has no id.
  requests.failing = {"registerOperatorZookeeper"};
  create("C");
  requests.failing.clear();
  requests.take();
  actions();
  // The outcome's message is the logged reason, after the request's own
  // description where it has one (wiring).
  struct Case {
    std::function<void()> call;
    Action outcome;
    std::string error;
    std::string description = "";
  };
  std::string A = "A", B = "B", C = "C", n1 = "n1", nowhere = "nowhere";
  const std::string noOperator =
      "No operator " + Directory::getInstance()->formatOperatorId(-1) +
      " does exist! Please call createOperator first!";
  const Case cases[] = {
      {[&] { control->removeOperator(c(B)); }, corvalinthus::RemoveOperator_FAILED,
       "Operator B does not exists! Operator was not removed!"},
      {[&] { control->deployOperatorSlice(c(n1), c(B), 0, 20); }, corvalinthus::DeployOperatorSlice_FAILED,
       noOperator},
      {[&] { control->deployOperatorSlice(c(n1), c(C), 0, 20); }, corvalinthus::DeployOperatorSlice_FAILED,
       noOperator},
      {[&] { control->wireOperator(c(A), c(C)); }, corvalinthus::WireOperator_FAILED,
       "No operator w/ operatorName: C found! Please call createOperator first!", "Wiring operator A with operator C"},
      {[&] { control->deployOperatorSlice(c(n1), c(A), 0, 10); }, corvalinthus::DeployOperatorSlice_FAILED,
       "Slice with sliceUId: 10 already exists! Slice was not deployed!"},
      {[&] { control->deployOperatorSlice(c(n1), c(A), 2, 20); }, corvalinthus::DeployOperatorSlice_FAILED,
       "SliceId 2 is out of range! Slice was not deployed!"},
      {[&] { control->deployOperatorSlice(c(n1), c(A), -1, 20); }, corvalinthus::DeployOperatorSlice_FAILED,
       "SliceId -1 is out of range! Slice was not deployed!"},
      {[&] { control->deployOperatorSlice(c(nowhere), c(A), 1, 20); }, corvalinthus::DeployOperatorSlice_FAILED,
       "Node nowhere is unknown! Slice was not deployed!"},
      {[&] { control->removeOperatorSlice(20); }, corvalinthus::RemoveOperatorSlice_FAILED,
       "Slice w/ sliceUId: 20 does not exist! Slice was not removed!"},
      {[&] { control->syncOperatorSlice(20, 10); }, corvalinthus::SyncOperatorSlice_FAILED,
       "Slice w/ sliceUId: 20 does not exist! Slices were not sync'ed!"},
      {[&] { control->syncOperatorSlice(10, 21); }, corvalinthus::SyncOperatorSlice_FAILED,
       "Slice w/ sliceUId: 21 does not exist! Slices were not sync'ed!"},
      {[&] { control->launchOperatorSlice(20); }, corvalinthus::LaunchOperatorSlice_FAILED,
       "Slice w/ sliceUId: 20 does not exist! Slice was not launched!"},
      {[&] { control->launchOperatorSlice(20, CloudControl::CONSUME); },
       corvalinthus::LaunchOperatorSliceConsume_FAILED,
       "Slice w/ sliceUId: 20 does not exist! Slice was not launched!"},
      {[&] { control->tearDownOperatorSlice(20, CloudControl::SEND); }, corvalinthus::TeardownOperatorSliceSend_FAILED,
       "Slice w/ sliceUId: 20 does not exist! Slice was not torn down!"},
      {[&] { control->checkpointOperatorSlice(20); }, corvalinthus::CheckpointOperatorSlice_FAILED,
       "Slice with uid 20 does not exist! Slice was not checkpointed!"},
      {[&] { control->recoverOperatorSlice(20); }, corvalinthus::RecoverOperatorSlice_FAILED,
       "Slice with uid 20 does not exist! Slice was not recovered!"},
      {[&] { control->wireOperator(c(A), c(B)); }, corvalinthus::WireOperator_FAILED,
       "No operator w/ operatorName: B found! Please call createOperator first!", "Wiring operator A with operator B"},
      {[&] { control->wireOperator(c(B), c(A)); }, corvalinthus::WireOperator_FAILED,
       "No operator w/ operatorName: B found! Please call createOperator first!", "Wiring operator B with operator A"},
      {[&] { control->unwireOperator(c(B), c(A)); }, corvalinthus::UnwireOperator_FAILED,
       "No operator w/ operatorName: B found! Please call createOperator first!",
       "Unwiring operator B with operator A"},
  };
  for (const Case& k : cases) {
    corvtest::CapturedLog log(kLogger);
    k.call();
    // Reported before the call returned, without waiting for any answer.
    EXPECT_EQ(actions(), std::vector<Action>{k.outcome}) << k.error;
    EXPECT_EQ(last().message, k.description.empty() ? k.error : k.description + "\n" + k.error);
    EXPECT_EQ(log.count("ERROR corvalinthus.CloudControlImpl - " + k.error), 1) << k.error;
    EXPECT_EQ(sent(), Lines{}) << k.error;
  }
}

// An operator without a usable slice count is refused with the reason in
// the failure itself, not only in the log.
TEST_F(CloudControlImplTest, AnOperatorWithoutSlicesIsRefusedWithItsReason) {
  build();
  create("A");
  requests.take();
  actions();
  for (const char* slices : {"0", "-3"}) {
    SCOPED_TRACE(slices);
    requests.operatorParameters[operatorId("A")]["slices"] = slices;
    corvtest::CapturedLog log(kLogger);
    std::string A = "A", n1 = "n1";
    control->deployOperatorSlice(c(n1), c(A), 0, 10);
    std::string reason = std::string("Operator A must have at least 1 slice - instead we got: ") + slices +
                         "! Slice was not deployed!";
    EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_FAILED});
    EXPECT_EQ(last().message, reason);
    EXPECT_EQ(log.count("ERROR corvalinthus.CloudControlImpl - " + reason), 1);
    EXPECT_EQ(sent(), Lines{});
  }
}

TEST_F(CloudControlImplTest, ATransactionOfSeveralMessagesReportsOnceAfterTheLastAnswer) {
  build();
  create("A");
  create("B");
  deploy("n1", "A", 0, 10);
  requests.operatorParameters[operatorId("A")]["slices"] = "2";
  deploy("n2", "A", 1, 11);
  deploy("n2", "B", 0, 20);
  requests.take();
  actions();
  for (bool failOne : {false, true}) {
    SCOPED_TRACE(failOne ? "one fails" : "all succeed");
    if (failOne) requests.failing = {"wireOperatorSliceRPC"};
    wire("A", "B");
    // The pair on two nodes sends to both, the pair on one node once.
    EXPECT_EQ(sent(), (Lines{"wireOperatorSliceRPC(to 1, event, wire, 1/100/0/10 -> 2/101/0/20, t" +
                                 std::to_string(failOne ? 10 : 7) + ")",
                             "wireOperatorSliceRPC(to 2, event, wire, 1/100/0/10 -> 2/101/0/20, t" +
                                 std::to_string(failOne ? 11 : 8) + ")",
                             "wireOperatorSliceRPC(to 2, event, wire, 2/100/1/11 -> 2/101/0/20, t" +
                                 std::to_string(failOne ? 12 : 9) + ")",
                             "registerOperatorWiringZookeeper(100, 101)"}));
    std::vector<Action> got = actions();
    Action expected = failOne ? corvalinthus::WireOperator_FAILED : corvalinthus::WireOperator_SUCCESS;
    EXPECT_EQ(got, std::vector<Action>{expected});
    // The outcome text: the request's description, then every answer.
    std::string answer = failOne ? "failed wireOperatorSliceRPC" : "ok wireOperatorSliceRPC";
    EXPECT_EQ(last().message, "Wiring operator A with operator B\n" + answer + "\n" + answer + "\n" + answer);
  }
}

TEST_F(CloudControlImplTest, DeployedSlicesWireTheirStateAndEventFlowsInTheSecondStage) {
  build();
  create("A");
  create("B");
  actions();
  // Wired before any slice exists: nothing to send, done at once.
  wire("A", "B");
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::WireOperator_SUCCESS});
  requests.operatorParameters[operatorId("A")]["slices"] = "2";
  requests.take();
  deploy("n1", "A", 0, 10);  // the first slice: no state flow
  EXPECT_EQ(sent(), (Lines{"registerSliceZookeeper(1/100/0/10)", "deployOperatorSliceRPC(1/100/0/10, t2)"}));
  deploy("n2", "A", 1, 11);  // the second: towards the first, on both nodes
  EXPECT_EQ(sent(), (Lines{"registerSliceZookeeper(2/100/1/11)", "deployOperatorSliceRPC(2/100/1/11, t3)",
                           "wireOperatorSliceRPC(to 2, state, wire, 2/100/1/11 -> 1/100/0/10, t4)",
                           "wireOperatorSliceRPC(to 1, state, wire, 2/100/1/11 -> 1/100/0/10, t5)"}));
  deploy("n2", "B", 0, 20);  // downstream: every A slice sends to it
  EXPECT_EQ(sent(), (Lines{"registerSliceZookeeper(2/101/0/20)", "deployOperatorSliceRPC(2/101/0/20, t6)",
                           "wireOperatorSliceRPC(to 1, event, wire, 1/100/0/10 -> 2/101/0/20, t7)",
                           "wireOperatorSliceRPC(to 2, event, wire, 1/100/0/10 -> 2/101/0/20, t8)",
                           "wireOperatorSliceRPC(to 2, event, wire, 2/100/1/11 -> 2/101/0/20, t9)"}));
  std::vector<Outcome> outcomes = manager.outcomes();
  EXPECT_EQ(outcomes.back().action, corvalinthus::DeployOperatorSlice_SUCCESS);
  EXPECT_EQ(outcomes.back().payload4, 20);
  // The deploy answer, then every wiring answer, one per line.
  EXPECT_EQ(outcomes.back().message,
            "ok deployOperatorSliceRPC\nok wireOperatorSliceRPC\nok wireOperatorSliceRPC\nok wireOperatorSliceRPC");

  // With the automatic wirings switched off only the deployment goes out.
  requests.operatorParameters[operatorId("B")] = {
      {"slices", "2"}, {"autowireStateChannels", "false"}, {"autostartReceiveEvents", "no"}};
  deploy("n1", "B", 1, 21);
  EXPECT_EQ(sent(), (Lines{"registerSliceZookeeper(1/101/1/21)", "deployOperatorSliceRPC(1/101/1/21, t10)"}));
}

TEST_F(CloudControlImplTest, UnwiringRemovesTheRecordsSoTheOperatorsCanBeRemoved) {
  build();
  create("A");
  create("B");
  wire("A", "B");
  deploy("n1", "A", 0, 10);
  deploy("n1", "B", 0, 20);
  actions();
  requests.take();
  std::string A = "A", B = "B";
  control->removeOperator(c(A));
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::RemoveOperator_FAILED});
  control->unwireOperator(c(A), c(B));
  settle();
  EXPECT_EQ(sent(), (Lines{"wireOperatorSliceRPC(to 1, event, unwire, 1/100/0/10 -> 1/101/0/20, t5)",
                           "unregisterOperatorWiringZookeeper(100, 101)"}));
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::UnwireOperator_SUCCESS});
  EXPECT_EQ(last().message, "Unwiring operator A with operator B\nok wireOperatorSliceRPC");
  // Without a wiring record the slice's removal sends only the remove
  // request.
  control->removeOperatorSlice(10);
  settle();
  EXPECT_EQ(sent(), (Lines{"unregisterSliceZookeeper(1/100/0/10)", "removeOperatorSliceRPC(1/100/0/10, t6)"}));
  control->removeOperator(c(A));
  control->removeOperator(c(B));
  settle();
  EXPECT_EQ(actions(), (std::vector<Action>{corvalinthus::RemoveOperatorSlice_SUCCESS,
                                            corvalinthus::RemoveOperator_SUCCESS,
                                            corvalinthus::RemoveOperator_SUCCESS}));
  EXPECT_EQ(sent(), (Lines{"unregisterOperatorZookeeper(100, t7)", "unregisterOperatorZookeeper(101, t8)"}));
}

TEST_F(CloudControlImplTest, LaunchAndTearDownByMode) {
  build();
  create("A");
  create("B");
  deploy("n1", "A", 0, 10);
  deploy("n2", "B", 0, 20);
  requests.take();
  actions();
  // Unwired: RECEIVE and SEND have nothing to do and succeed at once.
  control->launchOperatorSlice(20, CloudControl::RECEIVE);
  control->tearDownOperatorSlice(10, CloudControl::SEND);
  EXPECT_EQ(actions(), (std::vector<Action>{corvalinthus::LaunchOperatorSliceReceive_SUCCESS,
                                            corvalinthus::TeardownOperatorSliceSend_SUCCESS}));
  EXPECT_EQ(sent(), Lines{});
  wire("A", "B");
  requests.take();
  actions();
  struct Case {
    bool launch;
    CloudControl::LaunchTeardownMode mode;
    int uid;
    std::string line;  // without its token
    Action outcome;
  };
  const Case cases[] = {
      {true, CloudControl::RECEIVE, 20, "wireOperatorSliceRPC(to 1, event, wire, 1/100/0/10 -> 2/101/0/20",
       corvalinthus::LaunchOperatorSliceReceive_SUCCESS},
      {false, CloudControl::SEND, 10, "wireOperatorSliceRPC(to 1, event, unwire, 1/100/0/10 -> 2/101/0/20",
       corvalinthus::TeardownOperatorSliceSend_SUCCESS},
      {true, CloudControl::GENERATE, 10, "launchOperatorSliceRPC(1/100/0/10, mode 3",
       corvalinthus::LaunchOperatorSliceGenerate_SUCCESS},
      {false, CloudControl::PROCESS, 20, "tearDownOperatorSliceRPC(2/101/0/20, mode 4",
       corvalinthus::TeardownOperatorSliceProcess_SUCCESS},
      {false, CloudControl::ALL, 20, "tearDownOperatorSliceRPC(2/101/0/20, mode 0",
       corvalinthus::TeardownOperatorSlice_SUCCESS},
  };
  for (const Case& k : cases) {
    if (k.launch) {
      control->launchOperatorSlice(k.uid, k.mode);
    } else {
      control->tearDownOperatorSlice(k.uid, k.mode);
    }
    settle();
    Lines lines = sent();
    ASSERT_FALSE(lines.empty()) << k.line;
    EXPECT_EQ(lines[0].rfind(k.line + ", t", 0), 0u) << lines[0];
    EXPECT_EQ(actions(), std::vector<Action>{k.outcome}) << k.line;
  }
  // A failed tear-down reports its failure value.
  requests.failing = {"tearDownOperatorSliceRPC"};
  control->tearDownOperatorSlice(10, CloudControl::CONSUME);
  settle();
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::TeardownOperatorSliceConsume_FAILED});
}

TEST_F(CloudControlImplTest, SyncStopsTheSourceUnlessItsLayerIsDeterministic) {
  build();
  deployTwoSlices();
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "1"}, {"noorder", "1"}, {"deterministic", "0"}, {"deterministicfin", "1"}, {"Deterministic", "1"}};
  for (const auto& k : cases) {
    if (k.first == nullptr) {
      requests.operatorParameters[operatorId("A")].erase("layerType");
    } else {
      requests.operatorParameters[operatorId("A")]["layerType"] = k.first;
    }
    requests.take();
    control->syncOperatorSlice(10, 11);
    settle();
    Lines lines = sent();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(std::string("syncOperatorSliceRPC(1/100/0/10 -> 2/100/1/11, stop ") + k.second, 0), 0u)
        << lines[0];
    EXPECT_EQ(last().action, corvalinthus::SyncOperatorSlice_SUCCESS);
  }
}

// A completion is awaited only from the node its request went to (a
// synchronisation's also from its destination) and only until it has been
// answered: the node drops any other.
TEST_F(CloudControlImplTest, ACompletionIsAwaitedOnlyFromTheNodeItsRequestWentToUntilItIsAnswered) {
  build();
  deployTwoSlices();
  requests.silent = {"deployOperatorSliceRPC", "syncOperatorSliceRPC"};
  std::string n2 = "n2", a = "A";
  control->deployOperatorSlice(c(n2), c(a), 0, 12);
  const int deployToken = requests.issuedTokens().back();
  control->syncOperatorSlice(10, 11);
  const int syncToken = requests.issuedTokens().back();
  struct Case {
    int token;
    int nodeId;
    bool awaited;
  };
  const Case cases[] = {{deployToken, 2, true}, {deployToken, 1, false}, {syncToken, 1, true}, {syncToken, 2, true},
                        {syncToken, 3, false},  {syncToken + 1, 1, false}};
  for (const Case& k : cases) {
    EXPECT_EQ(control->awaitsCompletion(k.token, k.nodeId), k.awaited) << k.token << " from node " << k.nodeId;
  }
  char ok[] = "ok";
  control->onTransactionToken(true, deployToken, ok);
  control->onTransactionToken(true, syncToken, ok);
  for (const Case& k : cases) EXPECT_FALSE(control->awaitsCompletion(k.token, k.nodeId)) << k.token;
}

TEST_F(CloudControlImplTest, AMigrationRunsItsSixStepsAndAFailedStepEndsIt) {
  build();
  oneSliceOnN1();
  std::string n2 = "n2";
  control->migrateOperatorSlice(10, 11, c(n2));
  settle();
  EXPECT_EQ(actions(), (std::vector<Action>{corvalinthus::DeployOperatorSlice_SUCCESS,
                                            corvalinthus::LaunchOperatorSliceConsume_SUCCESS,
                                            corvalinthus::SyncOperatorSlice_SUCCESS,
                                            corvalinthus::LaunchOperatorSlice_SUCCESS,
                                            corvalinthus::TeardownOperatorSlice_SUCCESS,
                                            corvalinthus::RemoveOperatorSlice_SUCCESS}));
  EXPECT_EQ(sent(), (Lines{"registerSliceZookeeper(2/100/0/11)", "deployOperatorSliceRPC(2/100/0/11, t2)",
                           "wireOperatorSliceRPC(to 2, state, wire, 2/100/0/11 -> 1/100/0/10, t3)",
                           "wireOperatorSliceRPC(to 1, state, wire, 2/100/0/11 -> 1/100/0/10, t4)",
                           "launchOperatorSliceRPC(2/100/0/11, mode 2, t5)",
                           "syncOperatorSliceRPC(1/100/0/10 -> 2/100/0/11, stop 1, t6)",
                           "launchOperatorSliceRPC(2/100/0/11, mode 0, t7)",
                           "tearDownOperatorSliceRPC(1/100/0/10, mode 0, t8)",
                           "unregisterSliceZookeeper(1/100/0/10)", "removeOperatorSliceRPC(1/100/0/10, t9)"}));

  // Unknown origin: logged, nothing reported.
  {
    corvtest::CapturedLog log(kLogger);
    control->migrateOperatorSlice(10, 12, c(n2));
    EXPECT_EQ(log.count("ERROR corvalinthus.CloudControlImpl - Slice w/ sliceUId: 10 does not exist! Slice was not "
                        "migrated!"),
              1);
    EXPECT_EQ(actions(), std::vector<Action>{});
  }

  // Towards an existing uid: refused at step 1, and the migration is over:
  // a later CONSUME launch of that slice starts no sync.
  deploy("n1", "A", 0, 30);
  requests.take();
  actions();
  control->migrateOperatorSlice(11, 30, c(n2));
  settle();
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_FAILED});
  control->launchOperatorSlice(30, CloudControl::CONSUME);
  settle();
  EXPECT_EQ(sent(), (Lines{"launchOperatorSliceRPC(1/100/0/30, mode 2, t13)"}));
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::LaunchOperatorSliceConsume_SUCCESS});
}

// A slice whose deployment failed, or whose deployment is not answered
// yet, runs nowhere: a sync from or to it is refused, as no node would
// answer it. Once deployed, it is sync'ed.
TEST_F(CloudControlImplTest, ASyncFromOrToASliceThatIsNotDeployedIsRefused) {
  build();
  create("A");
  requests.operatorParameters[operatorId("A")]["slices"] = "1";
  deploy("n1", "A", 0, 10);
  requests.failing = {"deployOperatorSliceRPC"};
  deploy("n2", "A", 0, 11);
  requests.failing.clear();
  requests.silent = {"deployOperatorSliceRPC"};
  std::string n2 = "n2", a = "A";
  control->deployOperatorSlice(c(n2), c(a), 0, 12);
  int pendingDeploy = requests.issuedTokens().back();
  requests.silent.clear();
  settle();
  actions();
  requests.take();
  const struct {
    int src, dest, notDeployed;
  } cases[] = {{10, 11, 11}, {11, 10, 11}, {10, 12, 12}, {12, 10, 12}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.src) + " -> " + std::to_string(k.dest));
    control->syncOperatorSlice(k.src, k.dest);
    settle();
    EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::SyncOperatorSlice_FAILED});
    EXPECT_EQ(last().message, "Slice w/ sliceUId: " + std::to_string(k.notDeployed) +
                                  " is not deployed on its node! Slices were not sync'ed!");
    EXPECT_EQ(sent(), Lines{});
  }
  char ok[] = "ok";
  control->onTransactionToken(true, pendingDeploy, ok);
  settle();
  actions();
  requests.take();  // the deployment's second stage
  control->syncOperatorSlice(10, 12);
  settle();
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::SyncOperatorSlice_SUCCESS});
  Lines lines = sent();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("syncOperatorSliceRPC(1/100/0/10 -> 2/100/0/12, ", 0), 0u) << lines[0];
}

// A migration that ends after its sync was issued and before its origin is
// torn down leaves the slice on its origin, which the sync may have
// stopped: the origin is launched to process again, without an outcome of
// its own. When the origin's node is gone, or the destination processes
// already, nothing is relaunched.
struct EndedMigration {
  const char* name;
  bool syncAnswer;      // how the sync is answered, unless a node is lost
  const char* failing;  // the node operation failing from then on
  int lostNode;         // the node lost while the sync waits
  std::vector<Action> outcomes;
  bool originRelaunched;
};

class AnEndedMigration : public CloudControlImplTest, public ::testing::WithParamInterface<EndedMigration> {};

TEST_P(AnEndedMigration, RelaunchesItsOriginOnlyWhenTheDestinationDoesNotProcess) {
  const EndedMigration& k = GetParam();
  build();
  oneSliceOnN1();
  requests.silent = {"syncOperatorSliceRPC"};
  std::string n2 = "n2";
  control->migrateOperatorSlice(10, 11, c(n2));
  settle();
  int syncToken = requests.issuedTokens().back();
  requests.silent.clear();
  corvtest::CapturedLog log(kLogger);
  if (k.lostNode != 0) {
    control->onNodeLeave(k.lostNode);
  } else {
    if (k.failing != nullptr) requests.failing = {k.failing};
    char answer[] = "answer";
    control->onTransactionToken(k.syncAnswer, syncToken, answer);
  }
  settle();
  std::vector<Action> expected{corvalinthus::DeployOperatorSlice_SUCCESS,
                               corvalinthus::LaunchOperatorSliceConsume_SUCCESS};
  expected.insert(expected.end(), k.outcomes.begin(), k.outcomes.end());
  EXPECT_EQ(actions(), expected);
  if (k.lostNode != 0) {
    EXPECT_NE(last().message.find("was lost before it answered"), std::string::npos) << last().message;
  }
  Lines lines = sent();
  auto sync = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.rfind("syncOperatorSliceRPC(", 0) == 0; });
  ASSERT_NE(sync, lines.end());
  int relaunches = 0;
  for (auto line = sync; line != lines.end(); ++line) {
    relaunches += line->rfind("launchOperatorSliceRPC(1/100/0/10, mode 4, ", 0) == 0;
  }
  EXPECT_EQ(relaunches, k.originRelaunched ? 1 : 0);
  EXPECT_EQ(log.count("INFO corvalinthus.CloudControlImpl - Slice migration: 10 >> 11 - ended before the hand-over: "
                      "the slice stays on its origin, which processes again"),
            k.originRelaunched ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AnEndedMigration,
    ::testing::Values(
        EndedMigration{"SyncFailed", false, nullptr, 0, {corvalinthus::SyncOperatorSlice_FAILED}, true},
        EndedMigration{"DestinationLaunchFailed",
                       true,
                       "launchOperatorSliceRPC",
                       0,
                       {corvalinthus::SyncOperatorSlice_SUCCESS, corvalinthus::LaunchOperatorSlice_FAILED},
                       true},
        EndedMigration{"DestinationNodeLost",
                       true,
                       nullptr,
                       2,
                       {corvalinthus::RemoveOperatorSlice_SUCCESS, corvalinthus::SyncOperatorSlice_FAILED},
                       true},
        EndedMigration{"OriginNodeLost",
                       true,
                       nullptr,
                       1,
                       {corvalinthus::RemoveOperatorSlice_SUCCESS, corvalinthus::SyncOperatorSlice_FAILED},
                       false},
        EndedMigration{"TearDownFailed",
                       true,
                       "tearDownOperatorSliceRPC",
                       0,
                       {corvalinthus::SyncOperatorSlice_SUCCESS, corvalinthus::LaunchOperatorSlice_SUCCESS,
                        corvalinthus::TeardownOperatorSlice_FAILED},
                       false}),
    [](const ::testing::TestParamInfo<EndedMigration>& info) { return std::string(info.param.name); });

// A second migration towards the destination of a running one is refused
// with its own outcome; the first goes on to its end.
TEST_F(CloudControlImplTest, ASecondMigrationToTheSameDestinationIsRefusedAndTheFirstCompletes) {
  build();
  create("A");
  deploy("n1", "A", 0, 10);
  requests.operatorParameters[operatorId("A")]["slices"] = "2";
  requests.operatorParameters[operatorId("A")]["autowireStateChannels"] = "false";
  deploy("n1", "A", 1, 12);
  actions();
  requests.take();
  std::string n2 = "n2";
  requests.silent = {"deployOperatorSliceRPC"};
  control->migrateOperatorSlice(10, 11, c(n2));  // waits for its deployment
  int firstDeploy = requests.issuedTokens().back();
  corvtest::CapturedLog log(kLogger);
  for (int origin : {10, 12}) {
    SCOPED_TRACE(origin);
    control->migrateOperatorSlice(origin, 11, c(n2));
    EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_FAILED});
    Outcome refused = last();
    const std::string text = "Slice w/ sliceUId: 11 is already the destination of the migration of slice w/ "
                             "sliceUId: 10! Slice was not migrated!";
    EXPECT_EQ(refused.message, text);
    EXPECT_EQ(refused.payload1, "n2");
    EXPECT_EQ(refused.payload2, "A");
    EXPECT_EQ(refused.payload6, origin == 10 ? 0 : 1);
    EXPECT_EQ(refused.payload7, 11);
    EXPECT_EQ(log.count("ERROR corvalinthus.CloudControlImpl - " + text), origin == 10 ? 1 : 2);
  }
  EXPECT_EQ(sent(), (Lines{"registerSliceZookeeper(2/100/0/11)", "deployOperatorSliceRPC(2/100/0/11, t3)"}));
  requests.silent.clear();
  char ok[] = "ok";
  control->onTransactionToken(true, firstDeploy, ok);
  settle();
  EXPECT_EQ(actions(), (std::vector<Action>{corvalinthus::DeployOperatorSlice_SUCCESS,
                                            corvalinthus::LaunchOperatorSliceConsume_SUCCESS,
                                            corvalinthus::SyncOperatorSlice_SUCCESS,
                                            corvalinthus::LaunchOperatorSlice_SUCCESS,
                                            corvalinthus::TeardownOperatorSlice_SUCCESS,
                                            corvalinthus::RemoveOperatorSlice_SUCCESS}));
  EXPECT_EQ(last().payload4, 10);
}

TEST_F(CloudControlImplTest, ALostNodesSlicesAreForgottenAndReportedRemoved) {
  build();
  create("A");
  requests.operatorParameters[operatorId("A")]["slices"] = "2";
  deploy("n1", "A", 0, 10);
  deploy("n2", "A", 1, 11);
  deploy("n2", "A", 1, 12);
  actions();
  requests.take();
  control->onNodeLeave(3);  // no slices there
  EXPECT_EQ(actions(), std::vector<Action>{});
  control->onNodeLeave(2);
  EXPECT_EQ(actions(), (std::vector<Action>{corvalinthus::RemoveOperatorSlice_SUCCESS,
                                            corvalinthus::RemoveOperatorSlice_SUCCESS}));
  std::vector<Outcome> outcomes = manager.outcomes();
  EXPECT_EQ(outcomes[outcomes.size() - 2].payload4, 11);
  EXPECT_EQ(outcomes.back().payload4, 12);
  EXPECT_FALSE(outcomes.back().hasMessage);
  EXPECT_EQ(sent(), (Lines{"unregisterSliceZookeeper(2/100/1/11)", "unregisterSliceZookeeper(2/100/1/12)"}));
  control->launchOperatorSlice(11);
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::LaunchOperatorSlice_FAILED});
  // The uid can be deployed again; the state flow goes to the remaining slice.
  deploy("n1", "A", 1, 11);
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_SUCCESS});
}

// A node lost while a deployment to it waits for its answer: the
// deployment fails instead of waiting for ever, its records go, and the uid
// can be deployed elsewhere. Requests to other nodes are not touched.
TEST_F(CloudControlImplTest, RequestsALostNodeNeverAnsweredFailAndItsHalfDeployedSlicesAreForgotten) {
  build();
  create("A");
  requests.operatorParameters[operatorId("A")]["slices"] = "2";
  actions();
  requests.silent = {"deployOperatorSliceRPC"};
  std::string n1 = "n1", n2 = "n2", a = "A";
  control->deployOperatorSlice(c(n2), c(a), 1, 11);
  control->deployOperatorSlice(c(n1), c(a), 0, 10);
  settle();
  EXPECT_EQ(actions(), std::vector<Action>{});
  requests.take();
  corvtest::CapturedLog log(kLogger);
  control->onNodeLeave(2);
  settle();
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_FAILED});
  EXPECT_EQ(last().payload4, 2);
  EXPECT_EQ(last().payload7, 11);
  EXPECT_NE(last().message.find("was lost before it answered"), std::string::npos) << last().message;
  EXPECT_EQ(sent(), (Lines{"unregisterSliceZookeeper(2/100/1/11)"}));
  // The deployment to n1 still waits for its own answer.
  char ok[] = "ok";
  control->onTransactionToken(true, requests.issuedTokens().back(), ok);
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_SUCCESS});
  requests.silent.clear();
  deploy("n1", "A", 1, 11);
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_SUCCESS});
}

// Two removals of one slice in flight: the one whose second stage comes
// last finds the record gone.
TEST_F(CloudControlImplTest, ASecondStageWhoseSliceIsGoneFailsInsteadOfUsingTheRecord) {
  build();
  create("A");
  create("B");
  wire("A", "B");
  deploy("n1", "A", 0, 10);
  deploy("n1", "B", 0, 20);
  actions();
  requests.silent = {"wireOperatorSliceRPC"};
  control->removeOperatorSlice(10);  // waits for its unwiring
  int unwireToken = requests.issuedTokens().back();
  corvtest::CapturedLog log(kLogger);
  control->removeOperatorSlice(10);  // nothing left to unwire: goes on at once
  settle();
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::RemoveOperatorSlice_SUCCESS});
  char ok[] = "ok";
  control->onTransactionToken(true, unwireToken, ok);
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::RemoveOperatorSlice_FAILED});
  EXPECT_EQ(log.count("ERROR corvalinthus.CloudControlImpl - Slice w/ sliceUId: 10 does not exist! Slice was not "
                      "removed!"),
            1);
}

TEST_F(CloudControlImplTest, AfterAChangeOfManagerOperatorsMustBeCreatedAgain) {
  std::string old = "A";
  Directory::getInstance()->registerOperator(c(old), 100);
  requests.restore = [](corvalinthus::utils::ManagerState* state) {
    (*state->sliceUIdRecordMap)[10] = new corvalinthus::utils::SliceUIdRecord(1, 100, 0);
    auto* byNode = new corvalinthus::utils::ManagerState::NodeIdSliceIdSliceUIdSetMap();
    (*byNode)[1] = new corvalinthus::utils::ManagerState::SliceIdSliceUIdSetMap();
    (*(*byNode)[1])[0] = new corvalinthus::utils::ManagerState::SliceUIdSet{10};
    (*state->operatorIdNodeIdSliceIdSliceUIdSetMap)[100] = byNode;
  };
  requests.operatorParameters[100]["slices"] = "2";
  requests.registeredOperators = {"A"};  // its record outlived the old manager
  build();
  // The restored slice is known.
  control->launchOperatorSlice(10);
  settle();
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::LaunchOperatorSlice_SUCCESS});
  std::string n1 = "n1";
  control->deployOperatorSlice(c(n1), c(old), 1, 11);
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_FAILED});
  // The record still exists: the create fails, but the name counts.
  requests.take();
  create("A");
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::CreateOperator_FAILED});
  create("A");  // and again
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::CreateOperator_FAILED});
  requests.take();
  deploy("n1", "A", 1, 11);
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_SUCCESS});
  EXPECT_EQ(sent(), (Lines{"registerSliceZookeeper(1/100/1/11)", "deployOperatorSliceRPC(1/100/1/11, t3)",
                           "wireOperatorSliceRPC(to 1, state, wire, 1/100/1/11 -> 1/100/0/10, t4)"}));
}

TEST_F(CloudControlImplTest, NothingIsSentToAnUnknownNodeAndParameterUpdatesReportNothing) {
  build();
  create("A");
  deploy("n1", "A", 0, 10);
  actions();
  requests.take();
  std::string nowhere = "nowhere", n2 = "n2", key = "k", value = "v";
  corvtest::CapturedLog log(kLogger);
  control->updateNodeParameter(c(nowhere), c(key), c(value));
  control->shutDownNode(c(nowhere));
  control->updateSliceParameter(99, c(key), c(value));
  EXPECT_EQ(sent(), Lines{});
  EXPECT_EQ(log.count("ERROR corvalinthus.CloudControlImpl - Node nowhere is unknown! Node parameter was not "
                      "updated!"),
            1);
  EXPECT_EQ(log.count("ERROR corvalinthus.CloudControlImpl - Node nowhere is unknown! Node was not shut down!"), 1);
  EXPECT_EQ(log.count("ERROR corvalinthus.CloudControlImpl - Slice with uid 99 does not exist! Slice parameter was not "
                      "updated!"),
            1);
  control->updateNodeParameter(c(n2), c(key), c(value));
  control->updateSliceParameter(10, c(key), c(value));
  control->shutDownNode(c(n2));
  control->shutDown();
  settle();
  EXPECT_EQ(sent(), (Lines{"updateParameterRPC(2/-1/-1/-1, k=v)", "updateParameterRPC(1/100/0/10, k=v)",
                           "shutDownNodeRPC(2)", "shutDownNode()"}));
  EXPECT_EQ(actions(), std::vector<Action>{});
}

TEST_F(CloudControlImplTest, CheckpointingTheManagerStateHandsEveryBlockBack) {
  build();
  requests.take();
  control->checkpointManagerState();
  EXPECT_EQ(sent(), Lines{"checkpointManagerUserStateZookeeper()"});
  EXPECT_EQ(manager.released, 0);
  manager.stateBlocks = {"one", "two"};
  control->checkpointManagerState();
  EXPECT_EQ(sent(), Lines{"checkpointManagerUserStateZookeeper(one, two)"});
  EXPECT_EQ(manager.released, 2);
  // Handed back even when the store fails.
  requests.throwing = {"checkpointManagerUserStateZookeeper"};
  control->checkpointManagerState();
  EXPECT_EQ(manager.released, 4);
  requests.throwing.clear();
  requests.take();
  // A serializeState that throws stores nothing, so the previous save
  // stays; what it appended before the throw is handed back.
  manager.stateBlocks = {"half"};
  manager.failSerialize = true;
  corvtest::CapturedLog log(kLogger);
  control->checkpointManagerState();
  EXPECT_EQ(sent(), Lines{});
  EXPECT_EQ(manager.released, 5);
  EXPECT_EQ(log.count("ERROR corvalinthus.CloudControlImpl - Manager state was not saved - the previous save is kept"),
            1);
}

// A deployment that failed on its node leaves its uid's records; removing
// the uid drops them (its coordination record first) without asking the
// node, whatever the operator's wirings, tells so in its outcome, and the
// uid can be deployed again. So can the uid of a slice removed while its
// deployment was under way.
TEST_F(CloudControlImplTest, AUidWhoseDeploymentFailedCanBeRemovedAndDeployedAgain) {
  build();
  create("A");
  create("B");
  create("C");
  wire("B", "C");
  deploy("n2", "C", 0, 20);
  actions();
  struct Case {
    std::string op;
    std::string slice;  // node/operator/slice id/uid
    int uid;
  };
  // Without wirings, and with a wiring to a deployed slice.
  for (const Case& k : {Case{"A", "1/100/0/10", 10}, Case{"B", "1/101/0/30", 30}}) {
    SCOPED_TRACE(k.op);
    requests.failing = {"deployOperatorSliceRPC"};
    deploy("n1", k.op, 0, k.uid);
    requests.failing.clear();
    EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_FAILED});
    requests.take();
    control->removeOperatorSlice(k.uid);
    settle();
    EXPECT_EQ(sent(), Lines{"unregisterSliceZookeeper(" + k.slice + ")"});
    EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::RemoveOperatorSlice_SUCCESS});
    EXPECT_EQ(last().payload4, k.uid);
    EXPECT_EQ(last().message, "Removed the records of slice w/ sliceUId: " + std::to_string(k.uid) +
                                  ", whose deployment had failed - nothing ran on node: " +
                                  Directory::getInstance()->formatNodeId(1));
    // Gone for good: a second removal is refused.
    control->removeOperatorSlice(k.uid);
    EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::RemoveOperatorSlice_FAILED});
    deploy("n1", k.op, 0, k.uid);
    EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_SUCCESS});
    // Deployed now: its removal asks the node.
    requests.take();
    control->removeOperatorSlice(k.uid);
    settle();
    Lines lines = sent();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("removeOperatorSliceRPC(" + k.slice + ", ", 0), 0u) << lines.back();
    EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::RemoveOperatorSlice_SUCCESS});
  }

  // Removed while its deployment is still under way: the removal goes to
  // the node after the deploy request, the records go, and the late second
  // stage of the deployment finds the slice removed.
  requests.silent = {"deployOperatorSliceRPC"};
  deploy("n1", "A", 0, 11);
  int deployToken = requests.issuedTokens().back();
  requests.silent.clear();
  requests.take();
  control->removeOperatorSlice(11);
  settle();
  Lines lines = sent();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("removeOperatorSliceRPC(1/100/0/11, ", 0), 0u) << lines.back();
  char ok[] = "ok";
  control->onTransactionToken(true, deployToken, ok);
  EXPECT_EQ(actions(), (std::vector<Action>{corvalinthus::RemoveOperatorSlice_SUCCESS,
                                            corvalinthus::DeployOperatorSlice_FAILED}));
  deploy("n1", "A", 0, 11);
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::DeployOperatorSlice_SUCCESS});
}

// A node call that throws inside a request: the request is failed and
// reported, the lock is free for the next request, and a transaction
// whose remaining tokens did go out still completes once they come back.
TEST_F(CloudControlImplTest, ANodeCallThatThrowsFailsItsRequestAndReleasesTheLock) {
  build();
  create("A");
  create("B");
  requests.operatorParameters[operatorId("A")]["slices"] = "2";
  deploy("n1", "A", 0, 10);
  deploy("n2", "A", 1, 11);
  actions();
  struct Case {
    std::string throwing;
    std::function<void()> call;
    Action outcome;
  };
  std::string A = "A", B = "B", C = "C", n1 = "n1";
  const Case cases[] = {
      {"registerOperatorZookeeper", [&] { delete control->createOperator(c(C)); }, corvalinthus::CreateOperator_FAILED},
      {"unregisterOperatorZookeeper", [&] { control->removeOperator(c(B)); }, corvalinthus::RemoveOperator_FAILED},
      {"getOperatorConfigImpl", [&] { control->deployOperatorSlice(c(n1), c(A), 1, 12); },
       corvalinthus::DeployOperatorSlice_FAILED},
      {"registerSliceZookeeper", [&] { control->deployOperatorSlice(c(n1), c(A), 1, 12); },
       corvalinthus::DeployOperatorSlice_FAILED},
      {"deployOperatorSliceRPC", [&] { control->deployOperatorSlice(c(n1), c(A), 1, 13); },
       corvalinthus::DeployOperatorSlice_FAILED},
      {"launchOperatorSliceRPC", [&] { control->launchOperatorSlice(10); }, corvalinthus::LaunchOperatorSlice_FAILED},
      {"syncOperatorSliceRPC", [&] { control->syncOperatorSlice(10, 11); }, corvalinthus::SyncOperatorSlice_FAILED},
      {"unregisterSliceZookeeper", [&] { control->removeOperatorSlice(11); }, corvalinthus::RemoveOperatorSlice_FAILED},
      {"registerOperatorWiringZookeeper", [&] { control->wireOperator(c(A), c(A)); },
       corvalinthus::WireOperator_FAILED},
  };
  for (const Case& k : cases) {
    requests.throwing = {k.throwing};
    k.call();
    settle();
    EXPECT_EQ(actions(), std::vector<Action>{k.outcome}) << k.throwing;
    EXPECT_EQ(last().message.find("fail " + k.throwing) != std::string::npos, true)
        << k.throwing << ": " << last().message;
    requests.throwing.clear();
    // The lock is free: the next request runs at once.
    control->checkpointOperatorSlice(10);
    settle();
    EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::CheckpointOperatorSlice_SUCCESS}) << k.throwing;
  }
}

TEST_F(CloudControlImplTest, AWiringRequestThatThrowsHalfWayCompletesOnceTheSentOnesAreBack) {
  build();
  create("A");
  create("B");
  deploy("n1", "A", 0, 10);
  deploy("n2", "B", 0, 20);
  actions();
  requests.take();
  // The pair's first request goes out, the second throws.
  requests.throwingAfter = {{"wireOperatorSliceRPC", 1}};
  wire("A", "B");
  EXPECT_EQ(sent(), (Lines{"wireOperatorSliceRPC(to 1, event, wire, 1/100/0/10 -> 2/101/0/20, t4)",
                           "wireOperatorSliceRPC(to 2, event, wire, 1/100/0/10 -> 2/101/0/20) threw"}));
  EXPECT_EQ(actions(), std::vector<Action>{corvalinthus::WireOperator_FAILED});
  // The sent one's answer and the failure, in whichever order they came.
  std::string message = last().message;
  EXPECT_EQ(message.rfind("Wiring operator A with operator B\n", 0), 0u) << message;
  EXPECT_NE(message.find("\nok wireOperatorSliceRPC"), std::string::npos) << message;
  EXPECT_NE(message.find("\nfail wireOperatorSliceRPC"), std::string::npos) << message;
  // The token of the request that never went out is not reused.
  control->launchOperatorSlice(10);
  settle();
  EXPECT_EQ(sent(), (Lines{"launchOperatorSliceRPC(1/100/0/10, mode 0, t6)"}));
}

// Several manager threads issue requests while completions arrive on the
// answering thread and start second stages there: every request reports
// exactly once and every token is used once.
TEST_F(CloudControlImplTest, RequestsFromSeveralThreadsEachReportOnce) {
  build();
  create("A");
  create("B");
  wire("A", "B");
  requests.operatorParameters[operatorId("A")]["slices"] = "4";
  requests.operatorParameters[operatorId("B")]["slices"] = "4";
  actions();
  const int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::string node = t % 2 == 0 ? "n1" : "n2";
      std::string op = t < 2 ? "A" : "B";
      for (int i = 0; i < kEach; ++i) {
        int uid = 1000 * (t + 1) + i;
        control->deployOperatorSlice(c(node), c(op), t % 4, uid);
        control->launchOperatorSlice(uid, CloudControl::PROCESS);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  settle();
  std::vector<Outcome> outcomes = manager.outcomes();
  std::map<std::pair<int, int>, int> reports;  // (action, uid) -> count
  for (size_t i = seen; i < outcomes.size(); ++i) reports[{outcomes[i].action, outcomes[i].payload4}]++;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      int uid = 1000 * (t + 1) + i;
      EXPECT_EQ((reports[{corvalinthus::DeployOperatorSlice_SUCCESS, uid}]), 1) << uid;
      // Launched after its deployment's first stage, before or after the second.
      EXPECT_EQ((reports[{corvalinthus::LaunchOperatorSliceProcess_SUCCESS, uid}]), 1) << uid;
    }
  }
  EXPECT_EQ(outcomes.size() - seen, static_cast<size_t>(2 * kThreads * kEach));
  std::vector<int> tokens = requests.issuedTokens();
  std::set<int> distinct(tokens.begin(), tokens.end());
  EXPECT_EQ(distinct.size(), tokens.size());
  seen = outcomes.size();
}

TEST_F(CloudControlImplTest, TheDestructorWarnsAboutWhatTheManagerLeftBehind) {
  for (bool muted : {false, true}) {
    build();
    create("A");
    create("B");
    wire("A", "B");
    deploy("n1", "A", 0, 10);
    settle();
    corvtest::CapturedLog log(kLogger);
    if (muted) control->mute();
    requests.deliver = nullptr;
    control.reset();
    requests.deliver = [this](bool success, int token, char* payload) {
      control->onTransactionToken(success, token, payload);
    };
    Lines warnings = log.startingWith("WARN corvalinthus.CloudControlImpl - LEAKED");
    Directory* d = Directory::getInstance();
    Lines expected{"WARN corvalinthus.CloudControlImpl - LEAKED WIRING - You forgot to unwire operator " +
                       d->formatOperatorId(100) + " and " + d->formatOperatorId(101),
                   "WARN corvalinthus.CloudControlImpl - LEAKED SLICE - You forgot to remove slice " +
                       d->formatTuple(1, 100, 0, 10) + "!",
                   "WARN corvalinthus.CloudControlImpl - LEAKED OPERATOR - You forgot to remove operator A!",
                   "WARN corvalinthus.CloudControlImpl - LEAKED OPERATOR - You forgot to remove operator B!"};
    EXPECT_EQ(warnings, muted ? Lines{} : expected);
  }
}

}  // namespace
