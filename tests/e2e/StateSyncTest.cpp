// A replica synchronisation across two node processes: a counter slice on
// nodeA hands its state to the counter's other slice on nodeB at its next
// checkpoint point, over a state packet per bucket; nodeB restores every
// bucket and reports the synchronisation to the manager, and every state
// buffer the source serialized comes back to its operator. And slice
// migrations under a running stream: the counter moves from nodeA to nodeB
// and every event is counted once, either in the moved state or after it,
// also when each bucket's state is larger than a frame and travels in
// parts. And hand-overs whose origin lags, or whose destination stops
// answering, is lost or never was deployed, with source, manager, origin
// and destination on four nodes: each ends exact, or FAILED with its reason
// while the origin counts on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/JobCluster.h"
#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

class StateSyncTest : public ScriptedCluster {};

// The counter's parameters beyond its defaults in one migration run, its
// number of keys, and more lines of both nodes' records.
struct MigrationCase {
  const char* name;
  const char* counterParameters;
  int keys;
  const char* record;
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
// in neither, and the last one the key's final count. With the smallest
// frame limit on both nodes and thousands of keys, each bucket's state
// leaves nodeA in parts and is put together on nodeB.
TEST_P(SliceMigrationTest, MovesTheStateAndCountsEveryEventOnce) {
  const int kKeys = GetParam().keys;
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
  ASSERT_NO_FATAL_FAILURE(startCluster(script, GetParam().record, GetParam().record));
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
  const bool inParts = std::string(GetParam().record).find("maxFrameSize") != std::string::npos;
  for (int bucket : {0, 1}) {
    const std::string whole = "State of slice uid 3 (bucket " + std::to_string(bucket) + ") arrived in parts: ";
    size_t at = b->log().find(whole);
    EXPECT_EQ(at != std::string::npos, inParts) << diagnostics();
    if (at != std::string::npos) {
      EXPECT_GT(std::stoll(b->log().substr(at + whole.size())), 4096) << diagnostics();
    }
  }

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
                         testing::Values(MigrationCase{"Defaults", "", 10, ""},
                                         MigrationCase{"EpochsWithoutQueueTimestamps",
                                                       "syncQueueTimestamps=false checkPointEpochLength=20", 10, ""},
                                         MigrationCase{"TwoProcessingTasks", "processingTasksProcessor=2", 10, ""},
                                         MigrationCase{"StateInParts", "", 4000, "maxFrameSize=4096\n"}),
                         [](const testing::TestParamInfo<MigrationCase>& info) { return info.param.name; });

// Four nodes: the manager and the sink (uid 4) on nodeA, the source (uid 1)
// on nodeB, the counter (uid 2, checksums of its event numbers) on nodeC,
// and nodeD for the slice the state goes to (uid 3). Each sink line is a
// key's count and checksum, so a lost and a doubled event cannot cancel.
class HandOverCluster : public ScriptedCluster {
 protected:
  static constexpr int kKeys = 10;
  static constexpr int kEvents = 40000;

  // Script lines that build and launch the pipeline, once nodeB and nodeC
  // (and `moreNodes` others) have joined.
  std::string pipeline(int moreNodes) const {
    return "awaitJoin " + std::to_string(2 + moreNodes) + "\n" +
           "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
           " slices=1 timerInterval=1000 parameters=keyCount=" + std::to_string(kKeys) +
           ",count=" + std::to_string(kEvents) + ",batch=5\n"
           "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") +
           " slices=1 stateAccessBuckets=2 " + counterSettings + " parameters=checksum=1\n"
           "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
           " slices=1 parameters=file=" + sinkFile + ",mode=values\n"
           "await CreateOperator_SUCCESS 3\n"
           "wire source counter\nwire counter sink\nawait WireOperator_SUCCESS 2\n"
           "deploy nodeA sink 0 4\ndeploy nodeC counter 0 2\ndeploy nodeB source 0 1\n"
           "await DeployOperatorSlice_SUCCESS 3\n"
           "launch 4\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 2\n"
           "launch 1\nawait LaunchOperatorSlice_SUCCESS 3\n";
  }

  // The script's end: once nodeEnd joins (the test has read the sink), the
  // nodes shut down.
  static std::string ending(int joins, const std::vector<std::string>& nodes) {
    std::string s = "awaitJoin " + std::to_string(joins) + "\n";
    for (const std::string& node : nodes) s += "shutDownNode " + node + "\n";
    return s + "shutDown\n";
  }

  // nodeA and nodeB, then nodeC.
  void start(const std::string& script) {
    scriptWaitMillis = 120000;
    ASSERT_NO_FATAL_FAILURE(startCluster(script));
    nodes["nodeC"].reset(new NodeProcess("nodeC", ns));
  }

  NodeProcess* startNode(const std::string& name, const NodePlacement& placement = NodePlacement()) {
    nodes[name].reset(new NodeProcess(name, ns, {}, freeLoopbackPort(), placement));
    return nodes[name].get();
  }

  // Waits until every key at the sink is exact by count and checksum.
  bool sinkExact(KeyedTally* tally) {
    return waitUntil(
        [&] {
          tally->read(readFile(sinkFile));
          return tally->exact() || !tally->problems().empty();
        },
        std::chrono::seconds(90)) &&
           tally->exact();
  }

  // The outcome names from the `skip`th on.
  std::vector<std::string> outcomesFrom(size_t skip) {
    std::vector<std::string> names;
    for (const std::string& line : linesOf(readFile(output))) {
      if (line.compare(0, 8, "outcome ") == 0) names.push_back(line.substr(8, line.find(' ', 8) - 8));
    }
    names.erase(names.begin(), names.begin() + std::min(skip, names.size()));
    return names;
  }

  // The message of the first outcome line of that name, "" when none.
  std::string messageOf(const std::string& name) {
    for (const std::string& line : linesOf(readFile(output))) {
      if (line.compare(0, 9 + name.size(), "outcome " + name + " ") == 0) {
        size_t bar = line.find(" | ");
        return bar == std::string::npos ? std::string() : line.substr(bar + 3);
      }
    }
    return "";
  }

  // Events the counter on nodeC has taken in, by the performance reports.
  int64_t counterIn() {
    int64_t n = 0;
    for (const ProbeReport& report : probeReports(readFile(output))) {
      for (const SliceReport& slice : report.slices) n += slice.sliceUId == 2 ? slice.eventsIn : 0;
    }
    return n;
  }

  void finish(const std::vector<std::string>& alive) {
    startNode("nodeEnd");
    ASSERT_TRUE(scriptDone()) << more();
    std::vector<NodeProcess*> ending{a.get(), b.get()};
    for (const std::string& name : alive) ending.push_back(nodes[name].get());
    expectExitZero(ending);
  }

  std::string more() {
    std::string text = diagnostics();
    for (auto& node : nodes) {
      if (node.second) text += "\n" + node.first + ":\n" + tailOf(node.second->log());
    }
    return text;
  }

  std::string sinkFile = work.path() + "/sink.txt";
  std::string counterSettings;  // the counter's settings beyond the pipeline's
  std::map<std::string, std::unique_ptr<NodeProcess>> nodes;
};

// What the pipeline's script reports before anything is handed over.
const size_t kPipelineOutcomes = 3 + 2 + 3 + 3;

class LaggingOriginMigrationTest : public HandOverCluster, public testing::WithParamInterface<int> {};

// The counter migrates from nodeC to nodeD while nodeC is frozen for 1.5 s
// from the migration's start, so that events the source sent are still in
// the connection to the origin when the destination starts to queue. The
// migration completes with every event counted once, or its sync fails
// with its reason and the origin counts everything; never a completed
// migration with a loss.
TEST_P(LaggingOriginMigrationTest, IsExactOrFailsWithItsReason) {
  const std::string script =
      pipeline(0) + "awaitJoin 3\nmigrate 2 3 nodeD\n" + ending(4, {"nodeEnd", "nodeB", "nodeC", "nodeD"});
  ASSERT_NO_FATAL_FAILURE(start(script));
  ASSERT_TRUE(waitUntil([&] { return counterIn() >= 5000; }, std::chrono::seconds(40))) << more();
  ASSERT_LT(eventsSentBy(readFile(output), 1), kEvents) << "the source ended before the migration";
  // The manager starts the migration as nodeD joins.
  startNode("nodeD");
  ASSERT_TRUE(waitForText(output, "join nodeD ", std::chrono::seconds(30))) << more();
  NodeProcess* origin = nodes["nodeC"].get();
  origin->process().signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  origin->process().signal(SIGCONT);
  ASSERT_TRUE(waitUntil(
      [&] {
        std::string text = readFile(output);
        return countOf(text, "outcome RemoveOperatorSlice_SUCCESS") + countOf(text, "_FAILED ") > 0;
      },
      std::chrono::seconds(90)))
      << more();

  KeyedTally tally(kEvents, kKeys);
  EXPECT_TRUE(sinkExact(&tally)) << tally.wrongKeys() << "\n" << more();
  EXPECT_EQ(tally.problems(), std::vector<std::string>{}) << more();
  const std::vector<std::string> completed{"DeployOperatorSlice_SUCCESS", "LaunchOperatorSliceConsume_SUCCESS",
                                           "SyncOperatorSlice_SUCCESS",   "LaunchOperatorSlice_SUCCESS",
                                           "TeardownOperatorSlice_SUCCESS", "RemoveOperatorSlice_SUCCESS"};
  const std::vector<std::string> failed{"DeployOperatorSlice_SUCCESS", "LaunchOperatorSliceConsume_SUCCESS",
                                        "SyncOperatorSlice_FAILED"};
  std::vector<std::string> migration = outcomesFrom(kPipelineOutcomes);
  EXPECT_TRUE(migration == completed || migration == failed) << more();
  if (migration == failed) {
    // "State synchronization of slice w/ sliceUId: U has failed on node: N - <reason>"
    const std::string message = messageOf("SyncOperatorSlice_FAILED");
    const size_t node = message.find(" has failed on node: ");
    ASSERT_NE(node, std::string::npos) << message;
    const size_t reason = message.find(" - ", node);
    ASSERT_NE(reason, std::string::npos) << message;
    EXPECT_GT(message.size(), reason + 3) << message;
  }
  RecordProperty("migration", migration == completed ? "completed" : "failed");
  ASSERT_NO_FATAL_FAILURE(finish({"nodeC", "nodeD"}));
}

INSTANTIATE_TEST_SUITE_P(Runs, LaggingOriginMigrationTest, testing::Range(0, 5));

// A sync that cannot complete: its destination frozen after it launched to
// consume, until the origin gives up waiting for its queue timestamps; its
// destination killed while the sync waits on a frozen origin, which then
// asks for queue timestamps or, without them, sends its state packets
// into the broken connection; or its destination a slice whose deployment
// failed on its node. The manager hears FAILED with the reason, and the
// origin, whose state nothing replaced, counts every event.
enum class Cut { kDestinationFrozen, kDestinationKilled, kDestinationNotDeployed };

struct Interruption {
  const char* name;
  Cut cut;
  const char* counterSettings;
  const char* reason;     // in the failed sync's message
  const char* originLog;  // in the origin's log afterwards; "" for nothing
};
void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class InterruptedSyncTest : public HandOverCluster, public testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedSyncTest, FailsWithItsReasonAndTheOriginCountsEveryEvent) {
  const Interruption& k = GetParam();
  counterSettings = k.counterSettings;
  std::vector<std::string> alive{"nodeC"};
  if (k.cut != Cut::kDestinationKilled) alive.push_back("nodeD");
  std::string script = pipeline(1);
  if (k.cut == Cut::kDestinationNotDeployed) {
    script += "createOperator broken libraryPath=" + work.path() + "/libMissing.so slices=1\n"
              "await CreateOperator_SUCCESS 4\n"
              "deploy nodeD broken 0 3\nawait DeployOperatorSlice_FAILED\n"
              "sync 2 3\nawait SyncOperatorSlice_FAILED\n";
  } else {
    alive.push_back("nodeSignal");
    script += "deploy nodeD counter 0 3\nawait DeployOperatorSlice_SUCCESS 4\n"
              "launch 3 CONSUME\nawait LaunchOperatorSliceConsume_SUCCESS\n"
              "awaitJoin 4\nsync 2 3\nawait SyncOperatorSlice_FAILED\n";
  }
  std::vector<std::string> shutDown{"nodeEnd", "nodeB"};
  shutDown.insert(shutDown.end(), alive.begin(), alive.end());
  script += ending(k.cut == Cut::kDestinationNotDeployed ? 4 : 5, shutDown);
  ASSERT_NO_FATAL_FAILURE(start(script));
  // A session that outlasts the freeze: nodeD is not lost meanwhile.
  NodePlacement longSession;
  longSession.properties = "zookeeperTimeout=60000\n";
  NodeProcess* destination = startNode("nodeD", longSession);
  NodeProcess* origin = nodes["nodeC"].get();
  NodeProcess* stopped = nullptr;
  if (k.cut != Cut::kDestinationNotDeployed) {
    ASSERT_TRUE(waitForText(output, "outcome LaunchOperatorSliceConsume_SUCCESS", std::chrono::seconds(60)))
        << more();
    stopped = k.cut == Cut::kDestinationKilled ? origin : destination;
    stopped->process().signal(SIGSTOP);
    startNode("nodeSignal");
  }
  if (k.cut == Cut::kDestinationKilled) {
    ASSERT_TRUE(a->waitForLog("Sync'ing slice with slice w/ sliceUId: 2")) << more();
    destination->process().signal(SIGKILL);
    ASSERT_EQ(destination->process().wait(std::chrono::seconds(20)).termSignal, SIGKILL);
  }
  ASSERT_TRUE(waitForText(output, "outcome SyncOperatorSlice_FAILED", std::chrono::seconds(60))) << more();
  if (stopped != nullptr) stopped->process().signal(SIGCONT);

  KeyedTally tally(kEvents, kKeys);
  EXPECT_TRUE(sinkExact(&tally)) << tally.wrongKeys() << "\n" << more();
  EXPECT_EQ(tally.problems(), std::vector<std::string>{}) << more();
  const std::string text = readFile(output);
  EXPECT_EQ(countOf(text, "outcome SyncOperatorSlice_FAILED"), 1) << more();
  EXPECT_EQ(countOf(text, "outcome SyncOperatorSlice_SUCCESS"), 0) << more();
  EXPECT_NE(messageOf("SyncOperatorSlice_FAILED").find(k.reason), std::string::npos) << more();
  if (*k.originLog != '\0') {
    EXPECT_TRUE(origin->waitForLog(k.originLog)) << more();
  }
  ASSERT_NO_FATAL_FAILURE(finish(alive));
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, InterruptedSyncTest,
    testing::Values(Interruption{"DestinationFrozen", Cut::kDestinationFrozen, "",
                                 "to the queue-timestamp request within 10 s", ""},
                    Interruption{"DestinationKilled", Cut::kDestinationKilled, "", "was lost before it answered", ""},
                    Interruption{"StatePacketsIntoABrokenConnection", Cut::kDestinationKilled,
                                 "syncQueueTimestamps=false", "was lost before it answered",
                                 "could not be sent (no connection to its node, or a broken one)"},
                    Interruption{"DestinationNotDeployed", Cut::kDestinationNotDeployed, "",
                                 "Slice w/ sliceUId: 3 is not deployed on its node!", ""}),
    [](const testing::TestParamInfo<Interruption>& info) { return info.param.name; });

}  // namespace
}  // namespace corvtest
