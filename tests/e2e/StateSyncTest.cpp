// A replica synchronisation across two node processes: a counter slice on
// nodeA hands its state to the counter's other slice on nodeB at its next
// checkpoint point, over a state packet per bucket; nodeB restores every
// bucket and reports the synchronisation to the manager, and every state
// buffer the source serialized comes back to its operator.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

class StateSyncTest : public ScriptedCluster {};

TEST_F(StateSyncTest, SyncCopiesTheSourceStateToTheOtherNodeAndReportsItThere) {
  const std::string releaseFile = work.path() + "/release-{slice}.txt";
  const std::string script =
      "awaitJoin 1\n"
      "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
      " layerType=noorder slices=1 timerInterval=2000 parameters=keyCount=10,count=-1,batch=5\n"
      "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") +
      " layerType=noorder slices=2 routingKeyRangeSize=10 stateAccessBuckets=2 syncQueueTimestamps=false"
      " checkPointEpochLength=20 parameters=releaseFile=" + releaseFile + "\n"
      "await CreateOperator_SUCCESS 2\n"
      "wire source counter\nawait WireOperator_SUCCESS\n"
      "deploy nodeA source 0 1\ndeploy nodeA counter 0 2\ndeploy nodeB counter 1 3\n"
      "await DeployOperatorSlice_SUCCESS 3\n"
      "launch 3\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 2\n"
      "launch 1\nawait LaunchOperatorSlice_SUCCESS 3\n"
      "awaitProbe 2 50\n"
      "sync 2 3\nawait SyncOperatorSlice_SUCCESS\n"
      "teardown 1\nteardown 2\nteardown 3\nawait TeardownOperatorSlice_SUCCESS 3\n"
      "remove 1\nremove 2\nremove 3\nawait RemoveOperatorSlice_SUCCESS 3\n"
      "unwire source counter\nawait UnwireOperator_SUCCESS\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();

  const std::string text = readFile(output);
  EXPECT_NE(text.find("State synchronization of slice w/ sliceUId: 3 has been completed on node: nodeB"),
            std::string::npos)
      << diagnostics();
  EXPECT_NE(b->log().find("Updating slice state of slice uid 3 (bucket 1)"), std::string::npos) << diagnostics();
  EXPECT_NE(a->log().find("Checkpointing slice uid 2 and bucketId: 1"), std::string::npos) << diagnostics();
  expectBothExitZero();
  // The source serialized one state buffer per bucket, and both came back.
  std::string report = readFile(work.path() + "/release-0.txt");
  long long e = -1, r = -2, s = -3, t = -4;
  ASSERT_EQ(sscanf(report.c_str(), "emitted %lld released %lld stateBuffers %lld stateReleased %lld", &e, &r, &s, &t),
            4)
      << report;
  EXPECT_EQ(s, 2);
  EXPECT_EQ(s, t);
}

}  // namespace
}  // namespace corvtest
