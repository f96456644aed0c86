// Control requests across two node processes that must leave no uid, no
// saved manager state and no lock broken: a uid whose deployment failed on
// its node is removed and deployed again, a second migration towards the
// destination of a running one is refused while the first completes, a save
// whose serializeState throws keeps the previous save, and a shut-down asked
// for from a manager callback ends the node while a change of manager waits
// for that callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"
#include "support/ZookeeperInspector.h"

namespace corvtest {
namespace {

class ControlRecordsTest : public ScriptedCluster {
 protected:
  // The outcome lines of the manager's output, in arrival order.
  std::vector<std::string> outcomes() {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(readFile(output))) {
      if (line.compare(0, 8, "outcome ") == 0) lines.push_back(line);
    }
    return lines;
  }

  static std::string nameOf(const std::string& outcome) { return outcome.substr(8, outcome.find(' ', 8) - 8); }
};

TEST_F(ControlRecordsTest, AUidWhoseDeploymentFailedIsRemovedAndDeployedAgain) {
  const std::string script =
      "awaitJoin 1\n"
      "createOperator broken libraryPath=" + work.path() + "/libMissing.so layerType=noorder slices=1\n"
      "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") + " layerType=noorder slices=1\n"
      "await CreateOperator_SUCCESS 2\n"
      "deploy nodeB broken 0 5\nawait DeployOperatorSlice_FAILED\n"
      "remove 5\nawait RemoveOperatorSlice_SUCCESS\n"
      "deploy nodeB broken 0 5\nawait DeployOperatorSlice_FAILED 2\n"
      "remove 5\nawait RemoveOperatorSlice_SUCCESS 2\n"
      "deploy nodeB sink 0 5\nawait DeployOperatorSlice_SUCCESS\n"
      "remove 5\nawait RemoveOperatorSlice_SUCCESS 3\n"
      "removeOperator broken\nremoveOperator sink\nawait RemoveOperator_SUCCESS 2\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();

  std::vector<std::string> lines = outcomes();
  std::vector<std::string> names;
  for (const std::string& line : lines) names.push_back(nameOf(line));
  EXPECT_EQ(names, (std::vector<std::string>{"CreateOperator_SUCCESS", "CreateOperator_SUCCESS",
                                             "DeployOperatorSlice_FAILED", "RemoveOperatorSlice_SUCCESS",
                                             "DeployOperatorSlice_FAILED", "RemoveOperatorSlice_SUCCESS",
                                             "DeployOperatorSlice_SUCCESS", "RemoveOperatorSlice_SUCCESS",
                                             "RemoveOperator_SUCCESS", "RemoveOperator_SUCCESS"}))
      << diagnostics();
  ASSERT_EQ(lines.size(), 10u);
  // Both failures are the node's, never a refusal of an existing uid.
  for (size_t i : {2u, 4u}) {
    EXPECT_NE(lines[i].find("Reason: Error while loading operator: "), std::string::npos) << lines[i];
  }
  const std::string dropped = "| Removed the records of slice w/ sliceUId: 5, whose deployment had failed - nothing "
                              "ran on node: nodeB";
  for (size_t i : {3u, 5u}) EXPECT_NE(lines[i].find(dropped), std::string::npos) << lines[i];
  EXPECT_NE(lines[7].find("Removed operator slice sink - sliceId: 0 - sliceUId: 5 on node: nodeB"), std::string::npos)
      << lines[7];
  expectBothExitZero();
  ZookeeperInspector inspector(zookeeperAddress());
  ASSERT_TRUE(inspector.ok());
  EXPECT_EQ(inspector.children(ns + "/deployment"), std::vector<std::string>{});
}

TEST_F(ControlRecordsTest, ASecondMigrationToTheSameDestinationIsRefusedAndTheFirstCompletes) {
  const std::string script =
      "awaitJoin 1\n"
      "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
      " layerType=noorder slices=1 timerInterval=2000 parameters=keyCount=10,count=-1,batch=5\n"
      "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") +
      " layerType=noorder slices=1 routingKeyRangeSize=10 stateAccessBuckets=2 syncQueueTimestamps=false"
      " checkPointEpochLength=20\n"
      "await CreateOperator_SUCCESS 2\n"
      "wire source counter\nawait WireOperator_SUCCESS\n"
      "deploy nodeA source 0 1\ndeploy nodeA counter 0 2\nawait DeployOperatorSlice_SUCCESS 2\n"
      "launch 2\nawait LaunchOperatorSlice_SUCCESS\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 2\n"
      "awaitProbe 2 50\n"
      "migrate 2 5 nodeB\nmigrate 2 5 nodeB\n"
      "await RemoveOperatorSlice_SUCCESS\n"
      "teardown 1\nteardown 5\nawait TeardownOperatorSlice_SUCCESS 3\n"
      "remove 1\nremove 5\nawait RemoveOperatorSlice_SUCCESS 3\n"
      "unwire source counter\nawait UnwireOperator_SUCCESS\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();

  // After the two launches: the refusal, and the first migration's six
  // steps in their order.
  std::vector<std::string> lines = outcomes();
  ASSERT_GE(lines.size(), 7u) << diagnostics();
  EXPECT_EQ(nameOf(lines[6]), "LaunchOperatorSlice_SUCCESS") << diagnostics();
  std::vector<std::string> refusals, steps;
  for (size_t i = 7; i < lines.size() && steps.size() < 6; ++i) {
    (lines[i].find("is already the destination") != std::string::npos ? refusals : steps).push_back(lines[i]);
  }
  ASSERT_EQ(refusals.size(), 1u) << diagnostics();
  const std::string prefix = "outcome DeployOperatorSlice_FAILED nodeB counter  ";
  const std::string suffix =
      " 0 5 | Slice w/ sliceUId: 5 is already the destination of the migration of slice w/ sliceUId: 2! Slice was "
      "not migrated!";
  EXPECT_EQ(refusals[0].compare(0, prefix.size(), prefix), 0) << refusals[0];
  ASSERT_GT(refusals[0].size(), suffix.size());
  EXPECT_EQ(refusals[0].substr(refusals[0].size() - suffix.size()), suffix) << refusals[0];
  std::vector<std::string> stepNames;
  for (const std::string& line : steps) stepNames.push_back(nameOf(line));
  EXPECT_EQ(stepNames, (std::vector<std::string>{"DeployOperatorSlice_SUCCESS", "LaunchOperatorSliceConsume_SUCCESS",
                                                 "SyncOperatorSlice_SUCCESS", "LaunchOperatorSlice_SUCCESS",
                                                 "TeardownOperatorSlice_SUCCESS", "RemoveOperatorSlice_SUCCESS"}))
      << diagnostics();
  EXPECT_NE(a->log().find("Slice migration: 2 >> 5 - completed."), std::string::npos) << diagnostics();
  expectBothExitZero();
}

TEST_F(ControlRecordsTest, ASaveWhoseSerializeStateThrowsKeepsThePreviousSave) {
  const std::string script =
      "awaitJoin 1\n"
      "state first\nsaveState\n"
      "state second\nfailSave\nsaveState\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  expectBothExitZero();
  ZookeeperInspector inspector(zookeeperAddress());
  ASSERT_TRUE(inspector.ok());
  EXPECT_EQ(inspector.children(ns + "/manager/userstate"), std::vector<std::string>{"0"});
  EXPECT_EQ(inspector.get(ns + "/manager/userstate/0"), "Zmlyc3Q=");  // "first"
  EXPECT_EQ(countOf(a->log(), "corvalinthus.CloudControlImpl - Manager state was not saved - the previous save is kept"),
            1)
      << diagnostics();
}

// The manager's timer callback holds the manager lock's read side; a change
// of manager record makes the node wait for its write side; then the
// callback asks for the shut-down, which must not wait for the lock again.
TEST_F(ControlRecordsTest, AShutDownFromAManagerCallbackEndsTheNodeWhileAManagerChangeWaits) {
  const std::string release = work.path() + "/release-timer";
  ASSERT_NO_FATAL_FAILURE(startCluster("awaitJoin 1\nshutDownNode nodeB\nshutDownInTimer " + release + "\n"));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  ASSERT_TRUE(waitForText(output, "timer held", std::chrono::seconds(30))) << diagnostics();
  identity->setManagerNode(identity->name());
  // Past its last read the watch handler goes straight for the write side.
  ASSERT_TRUE(a->waitForLog("Retrieved nodeId: " + std::to_string(identity->id()) + " for nodeName: " +
                            identity->name()))
      << diagnostics();
  work.writeFile("release-timer", "");
  ProcessResult result = a->process().wait(std::chrono::seconds(60));
  EXPECT_FALSE(result.timedOut) << diagnostics();
  EXPECT_TRUE(result.exited) << diagnostics();
  EXPECT_EQ(result.exitStatus, 0) << diagnostics();
  EXPECT_NE(a->log().find("Shut down completed."), std::string::npos) << diagnostics();
  ProcessResult other = b->process().wait(std::chrono::seconds(30));
  EXPECT_TRUE(other.exited && other.exitStatus == 0) << diagnostics();
}

}  // namespace
}  // namespace corvtest
