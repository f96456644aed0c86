// The event-logging layer across two node processes: a source on nodeA logs
// what it sends to a counter on nodeB; the counter checkpoints to files at
// its checkpoint points (acknowledged back to the source), and a recovery
// of the running counter restores its files and has the source replay its
// log over the nodes' layer control messages before it is reported.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

class LoggingLayerTest : public ScriptedCluster {};

int countFiles(const std::string& directory, const std::string& suffix) {
  int n = 0;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
  }
  closedir(dir);
  return n;
}

TEST_F(LoggingLayerTest, ACheckpointedCounterIsRecoveredWithTheSourcesReplayAcrossNodes) {
  const std::string checkpoints = work.path() + "/checkpoints";
  const std::string logging = " logging=1 checkPointDestination=" + checkpoints;
  const std::string script =
      "awaitJoin 1\n"
      "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
      " layerType=noorder slices=1 timerInterval=2000 inMemoryEventLogging=true" + logging +
      " parameters=keyCount=10,count=-1,batch=5\n"
      "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") +
      " layerType=noorder slices=1 stateAccessBuckets=2 checkPointEpochLength=20" + logging + "\n"
      "await CreateOperator_SUCCESS 2\n"
      "wire source counter\nawait WireOperator_SUCCESS\n"
      "deploy nodeA source 0 1\ndeploy nodeB counter 0 2\n"
      "await DeployOperatorSlice_SUCCESS 2\n"
      "launch 2\nawait LaunchOperatorSlice_SUCCESS\n"
      "launch 1\nawait LaunchOperatorSlice_SUCCESS 2\n"
      "awaitProbe 2 50\n"
      "checkpoint 2\nawait CheckpointOperatorSlice_SUCCESS\n"
      "recover 2\nawait RecoverOperatorSlice_SUCCESS\n"
      "teardown 1\nteardown 2\nawait TeardownOperatorSlice_SUCCESS 2\n"
      "remove 1\nremove 2\nawait RemoveOperatorSlice_SUCCESS 2\n"
      "unwire source counter\nawait UnwireOperator_SUCCESS\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();

  const std::string text = readFile(output);
  EXPECT_NE(text.find("Checkpointing of slice w/ sliceUId: 2 has been completed on node: nodeB"), std::string::npos)
      << diagnostics();
  EXPECT_NE(text.find("Slice state recovery slice w/ sliceUId: 2 has been completed on node: nodeB"),
            std::string::npos)
      << diagnostics();
  // Only each bucket's newest checkpoint is left, committed.
  EXPECT_EQ(countFiles(checkpoints + "/counter/0", "-2.dat"), 2) << diagnostics();
  EXPECT_EQ(countFiles(checkpoints + "/counter/0", ".tmp"), 0) << diagnostics();
  EXPECT_NE(a->log().find("Received CheckpointAck from "), std::string::npos) << diagnostics();
  EXPECT_NE(a->log().find("Received ReplayRequest from "), std::string::npos) << diagnostics();
  EXPECT_NE(b->log().find("Received ReplayCompleted from "), std::string::npos) << diagnostics();
  EXPECT_NE(b->log().find("Leaving recovery mode for slice w/ sliceUId: 2"), std::string::npos) << diagnostics();
  expectBothExitZero();
}

}  // namespace
}  // namespace corvtest
