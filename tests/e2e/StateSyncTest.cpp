// A replica synchronisation across two node processes: a counter slice on
// nodeA hands its state to the counter's other slice on nodeB at its next
// checkpoint point, over a state packet per bucket; nodeB restores every
// bucket and reports the synchronisation to the manager, and every state
// buffer the source serialized comes back to its operator. And slice
// migrations under a running stream: the counter moves from nodeA to nodeB
// and every event is counted once, either in the moved state or after it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

class StateSyncTest : public ScriptedCluster {};

// The counter's parameters beyond its defaults in one migration run.
struct MigrationCase {
  const char* name;
  const char* counterParameters;
};
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class SliceMigrationTest : public ScriptedCluster, public testing::WithParamInterface<MigrationCase> {
 protected:
  std::vector<std::string> outcomeNames() {
    std::vector<std::string> names;
    for (const std::string& line : linesOf(readFile(output))) {
      if (line.compare(0, 8, "outcome ") == 0) names.push_back(line.substr(8, line.find(' ', 8) - 8));
    }
    return names;
  }
};

// n copies of name, appended to *list.
void append(std::vector<std::string>* list, int n, const std::string& name) { list->insert(list->end(), n, name); }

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

// The counter (default layer type, two state buckets) migrates while the
// source still emits: with the defaults of "syncQueueTimestamps" and
// "checkPointEpochLength", with checkpoint epochs and no queue-timestamp
// exchange, and with two processing tasks. The sink records each counter
// output's value, so every key must show each count from 1 to the number
// of its events exactly once: a repeated value is an event counted twice
// (in the moved state and again on the new slice), a missing one an event
// in neither, and the last one the key's final count.
TEST_P(SliceMigrationTest, MovesTheStateAndCountsEveryEventOnce) {
  const int kKeys = 10;
  const int kEvents = 40000;
  const std::string sinkFile = work.path() + "/sink.txt";
  const std::string script =
      "awaitJoin 1\n"
      "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
      " slices=1 timerInterval=1000 parameters=keyCount=" + std::to_string(kKeys) +
      ",count=" + std::to_string(kEvents) + ",batch=10\n"
      "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") + " slices=1 stateAccessBuckets=2 " +
      GetParam().counterParameters + "\n"
      "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
      " slices=1 parameters=file=" + sinkFile + ",mode=values,flushEvery=1000\n"
      "await CreateOperator_SUCCESS 3\n"
      "wire source counter\nwire counter sink\nawait WireOperator_SUCCESS 2\n"
      "deploy nodeA sink 0 4\ndeploy nodeA counter 0 2\ndeploy nodeA source 0 1\n"
      "await DeployOperatorSlice_SUCCESS 3\n"
      "launch 4\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 2\n"
      "launch 1\nawait LaunchOperatorSlice_SUCCESS 3\n"
      "awaitProbe 2 2000\n"
      "migrate 2 3 nodeB\nawait RemoveOperatorSlice_SUCCESS\n"
      "awaitProbe 4 " + std::to_string(kEvents) + "\n"
      "teardown 1\nteardown 3\nteardown 4\nawait TeardownOperatorSlice_SUCCESS 4\n"
      "remove 1\nremove 3\nremove 4\nawait RemoveOperatorSlice_SUCCESS 4\n"
      "unwire source counter\nunwire counter sink\nawait UnwireOperator_SUCCESS 2\n"
      "removeOperator source\nremoveOperator counter\nremoveOperator sink\nawait RemoveOperator_SUCCESS 3\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();

  std::vector<std::string> expected;
  append(&expected, 3, "CreateOperator_SUCCESS");
  append(&expected, 2, "WireOperator_SUCCESS");
  append(&expected, 3, "DeployOperatorSlice_SUCCESS");
  append(&expected, 3, "LaunchOperatorSlice_SUCCESS");
  // The migration's six steps.
  for (const char* step : {"DeployOperatorSlice_SUCCESS", "LaunchOperatorSliceConsume_SUCCESS",
                           "SyncOperatorSlice_SUCCESS", "LaunchOperatorSlice_SUCCESS",
                           "TeardownOperatorSlice_SUCCESS", "RemoveOperatorSlice_SUCCESS"}) {
    append(&expected, 1, step);
  }
  append(&expected, 3, "TeardownOperatorSlice_SUCCESS");
  append(&expected, 3, "RemoveOperatorSlice_SUCCESS");
  append(&expected, 2, "UnwireOperator_SUCCESS");
  append(&expected, 3, "RemoveOperator_SUCCESS");
  EXPECT_EQ(outcomeNames(), expected) << diagnostics();
  EXPECT_NE(a->log().find("Slice migration: 2 >> 3 - completed."), std::string::npos) << diagnostics();
  EXPECT_NE(b->log().find("Updating slice state of slice uid 3 (bucket 1)"), std::string::npos) << diagnostics();

  // The new slice went on counting the stream.
  int64_t outAfterMove = 0;
  for (const ProbeReport& report : probeReports(readFile(output))) {
    for (const SliceReport& slice : report.slices) {
      if (slice.sliceUId == 3) outAfterMove += slice.eventsOut;
    }
  }
  EXPECT_GT(outAfterMove, 0) << diagnostics();
  expectBothExitZero();

  // key -> how often each count was seen.
  std::map<int, std::map<long long, int>> seen;
  std::vector<std::string> malformed;
  for (const std::string& line : linesOf(readFile(sinkFile))) {
    int key = 0;
    long long value = 0;
    char rest = 0;
    if (sscanf(line.c_str(), "%d %lld%c", &key, &value, &rest) == 2) {
      ++seen[key][value];
    } else {
      malformed.push_back(line);
    }
  }
  EXPECT_TRUE(malformed.empty()) << malformed.front();
  ASSERT_EQ(static_cast<int>(seen.size()), kKeys);
  const int perKey = kEvents / kKeys;
  for (const auto& key : seen) {
    SCOPED_TRACE("key " + std::to_string(key.first));
    std::vector<long long> twice, missing;
    for (long long v = 1; v <= perKey; ++v) {
      auto it = key.second.find(v);
      if (it == key.second.end()) {
        missing.push_back(v);
      } else if (it->second > 1) {
        twice.push_back(v);
      }
    }
    EXPECT_EQ(key.second.rbegin()->first, perKey) << "final count";
    EXPECT_EQ(static_cast<int>(key.second.size()), perKey) << "counts outside 1.." << perKey;
    EXPECT_TRUE(twice.empty()) << twice.size() << " counts seen twice, first " << twice.front();
    EXPECT_TRUE(missing.empty()) << missing.size() << " counts never seen, first " << missing.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Counters, SliceMigrationTest,
                         testing::Values(MigrationCase{"Defaults", ""},
                                         MigrationCase{"EpochsWithoutQueueTimestamps",
                                                       "syncQueueTimestamps=false checkPointEpochLength=20"},
                                         MigrationCase{"TwoProcessingTasks", "processingTasksProcessor=2"}),
                         [](const testing::TestParamInfo<MigrationCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvtest
