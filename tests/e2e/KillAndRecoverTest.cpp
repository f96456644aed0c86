// Recovery of a slice lost with its node, across node processes: a keyed
// source on nodeA logs every event it sends to a counter on nodeB, whose
// outputs (each key's running count) go to a recording sink on nodeA. Both
// source and counter use the event-logging layer with one checkpoint root.
// nodeB is killed with SIGKILL while events flow; the scripted manager waits
// for the loss, deploys the counter under a new uid on nodeC (which joins
// only then and sees the same checkpoint root), launches and recovers it.
//
// What must hold: once the source has sent everything, every key's highest
// count at the sink is exactly what the source emitted for it, and no line
// ever shows more; the recovery is reported once, as a success. The counter's
// layer type varies where it matters, in the backlog case: each type keeps
// queued events in its own structures (queue, epochs, merge channels), and
// every one of them must drop what it queued before the restore.
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

const int kKeys = 10;
const int kEvents = 3000;  // 300 per key, 5 every 5 ms: about three seconds
const int kPerKey = kEvents / kKeys;
const int kCounterUId = 2;
const int kReplacementUId = 102;

struct RecoveryCase {
  const char* name;
  int sourceBatchBytes;     // the source's sendingBatchSize
  int64_t epochLength;      // the counter's checkPointEpochLength
  bool checkpointFirst;     // kill only after an acknowledged checkpoint
  bool backlog;             // the replacement queues events before its recovery
  bool afterSourceEnded;    // nodeC starts once the source has sent everything
  const char* nodeCRecord;  // nodeC's extra node settings
  // For timestamps from failBucket1From (0: none) up to 300 later, the
  // lost counter cannot write its file for bucket 1: those checkpoints fail.
  int64_t failBucket1From;
  const char* counterLayerType = "noorder";
};

void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

// With 64 KiB batches the last batch of a finite stream waits for the node's
// batch timeout: the replacement is deployed only once the source is done,
// so that the replay is the last thing the source sends and must leave its
// batch by itself.
// That case also reads the next frame while a data packet is still handled.
// The last case: every checkpoint after the first few fails for one bucket,
// so the slice is lost with an older committed checkpoint, which must come
// back whole (the other bucket's newer files are never committed).
// The merge type holds each channel's newest event until a later one comes,
// so the stream's very last event is handed over by a queue flush at the end.
const RecoveryCase kCases[] = {
    {"DefaultBatches", 1, 20, true, false, false, "", 0},
    {"SixtyFourKiBBatches", 65536, 20, true, false, true, "connectionReadMode=1\n", 0},
    {"BacklogAtRecovery", 1, 20, true, true, false, "", 0},
    {"KillBeforeAnyCheckpoint", 1, 1000000000, false, false, false, "", 0},
    {"StorageWriteFailsForOneBucket", 1, 20, true, false, false, "", 100},
    {"BacklogAtRecoveryEpochs", 1, 20, true, true, false, "", 0, "virtualsynchrony"},
    {"BacklogAtRecoveryEpochsDelegated", 1, 20, true, true, false, "", 0, "virtualsynchronydelegate"},
    {"BacklogAtRecoveryMerge", 1, 20, true, true, false, "", 0, "deterministic"},
};

bool holdsLastEvent(const RecoveryCase& c) { return std::string(c.counterLayerType) == "deterministic"; }

bool makeDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return !error;
}

class KillAndRecoverTest : public ScriptedCluster, public testing::WithParamInterface<RecoveryCase> {
 protected:
  std::string script(const RecoveryCase& c) {
    CounterPipeline pipeline;
    pipeline.checkpoints = work.path() + "/checkpoints";
    pipeline.sinkFile = sinkFile;
    pipeline.keys = kKeys;
    pipeline.events = kEvents;
    pipeline.sourceBatchBytes = c.sourceBatchBytes;
    pipeline.counterLayerType = c.counterLayerType;
    pipeline.epochLength = c.epochLength;
    std::string s = "awaitJoin 1\n" + pipeline.script();
    s += "deploy nodeA sink 0 3\ndeploy nodeB counter 0 2\ndeploy nodeA source 0 1\n";
    s += "await DeployOperatorSlice_SUCCESS 3\n";
    s += "launch 3\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 2\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 3\n";
    // The loss of nodeB, then the replacement on nodeC.
    s += "await RemoveOperatorSlice_SUCCESS\nawaitJoin 2\n";
    s += "deploy nodeC counter 0 " + std::to_string(kReplacementUId) + "\nawait DeployOperatorSlice_SUCCESS 4\n";
    s += "launch " + std::to_string(kReplacementUId) +
         (c.backlog ? " CONSUME\nawait LaunchOperatorSliceConsume_SUCCESS\n" : "\nawait LaunchOperatorSlice_SUCCESS 4\n");
    if (c.backlog) s += "sleep 300\n";
    s += "recover " + std::to_string(kReplacementUId) + "\nawait RecoverOperatorSlice_SUCCESS\n";
    if (c.backlog) {
      s += "launch " + std::to_string(kReplacementUId) + " PROCESS\nawait LaunchOperatorSliceProcess_SUCCESS\n";
    }
    // The test asks for the flush by starting nodeFlush once only the last
    // event is missing, and has looked at the sink once nodeEnd joins.
    if (holdsLastEvent(c)) s += "awaitJoin 3\nupdateSlice " + std::to_string(kReplacementUId) + " flushQueue 1\n";
    s += "awaitJoin " + std::string(holdsLastEvent(c) ? "4" : "3") + "\nshutDownNode nodeEnd\n";
    if (holdsLastEvent(c)) s += "shutDownNode nodeFlush\n";
    s += "shutDownNode nodeC\nshutDown\n";
    return s;
  }

  // Highest count per key at the sink so far, and how many lines it has.
  std::map<int, long> highest(int* lines = nullptr) {
    std::map<int, long> top;
    int n = 0;
    for (const std::string& line : linesOf(readFile(sinkFile))) {
      int key = 0;
      long value = 0;
      if (sscanf(line.c_str(), "%d %ld", &key, &value) != 2) continue;
      ++n;
      if (value > top[key]) top[key] = value;
    }
    if (lines != nullptr) *lines = n;
    return top;
  }

  int sinkLines() {
    int n = 0;
    highest(&n);
    return n;
  }

  // Events the source slice has sent so far, by the performance reports.
  long sourceSent() { return eventsSentBy(readFile(output), 1); }

  bool allExact() {
    std::map<int, long> top = highest();
    if (static_cast<int>(top.size()) != kKeys) return false;
    for (auto& key : top) {
      if (key.second != kPerKey) return false;
    }
    return true;
  }

  std::string sinkFile = work.path() + "/sink.txt";
  std::unique_ptr<NodeProcess> c, flush, end;
};

TEST_P(KillAndRecoverTest, CountsAreExactAfterTheCounterIsRecoveredOnAnotherNode) {
  const RecoveryCase& param = GetParam();
  if (param.failBucket1From > 0) {
    // A directory that cannot be removed stands where each of those files
    // would be written.
    const std::string slice = work.path() + "/checkpoints/counter/0/";
    for (int64_t t = param.failBucket1From; t <= param.failBucket1From + 300; ++t) {
      std::string blocked = slice + "1-" + std::to_string(t) + "-" + std::to_string(kCounterUId) + ".dat.tmp/x";
      ASSERT_TRUE(makeDirectories(blocked)) << blocked;
    }
  }
  ASSERT_NO_FATAL_FAILURE(startCluster(script(param)));
  if (param.checkpointFirst) {
    ASSERT_TRUE(waitUntil([&] { return countOf(a->log(), "Received CheckpointAck from ") >= 1; }, seconds(30)))
        << diagnostics();
  }
  if (param.failBucket1From > 0) {
    ASSERT_TRUE(waitUntil([&] { return countOf(b->log(), "Error while committing") >= 2; }, seconds(30)))
        << diagnostics();
    // What the lost counter committed last is older than the failures.
    std::string commit = readFile(work.path() + "/checkpoints/counter/0/checkpoint.commit");
    int64_t newest = 0;
    for (const std::string& line : linesOf(commit)) {
      int bucket = 0;
      long long timestamp = 0;
      if (sscanf(line.c_str(), "bucket %d %*d-%lld-", &bucket, &timestamp) == 2) newest = std::max<int64_t>(newest, timestamp);
    }
    EXPECT_GT(newest, 0) << commit;
    EXPECT_LT(newest, param.failBucket1From + 20) << commit;
  }
  if (param.failBucket1From == 0) {
    ASSERT_TRUE(waitUntil([&] { return sinkLines() >= 300; }, seconds(30))) << diagnostics();
  }
  ASSERT_LT(sourceSent(), kEvents) << "the source ended before the kill";
  b->process().signal(SIGKILL);
  ProcessResult killed = b->process().wait(seconds(20));
  ASSERT_EQ(killed.termSignal, SIGKILL);

  if (param.afterSourceEnded) {
    ASSERT_TRUE(waitUntil([&] { return sourceSent() >= kEvents; }, seconds(30))) << diagnostics();
  }
  if (param.nodeCRecord[0] != '\0') identity->writeNodeRecord("nodeC", param.nodeCRecord);
  c.reset(new NodeProcess("nodeC", ns));
  if (holdsLastEvent(param)) {
    // Everything but the stream's last event, which the merge holds.
    EXPECT_TRUE(waitUntil(
        [&] {
          long total = 0;
          for (auto& key : highest()) total += key.second;
          return total == kEvents - 1;
        },
        seconds(40)))
        << diagnostics() << "\nnodeC:\n" << tailOf(c->log());
    flush.reset(new NodeProcess("nodeFlush", ns));
  }
  EXPECT_TRUE(waitUntil([&] { return allExact(); }, seconds(40)))
      << "highest counts: " << [&] {
           std::ostringstream out;
           for (auto& key : highest()) out << key.first << "=" << key.second << " ";
           return out.str();
         }() << "\n"
      << diagnostics() << "\nnodeC:\n" << tailOf(c->log());
  // Exactly reached, never passed: no line above the emitted count.
  for (auto& key : highest()) EXPECT_EQ(key.second, kPerKey) << "key " << key.first;
  const std::string text = readFile(output);
  EXPECT_EQ(countOf(text, "outcome RecoverOperatorSlice_SUCCESS"), 1) << diagnostics();
  EXPECT_EQ(countOf(text, "outcome RecoverOperatorSlice_FAILED"), 0) << diagnostics();

  end.reset(new NodeProcess("nodeEnd", ns));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  std::vector<NodeProcess*> ending{a.get(), c.get()};
  if (flush) ending.push_back(flush.get());
  expectExitZero(ending);
}

INSTANTIATE_TEST_SUITE_P(Cases, KillAndRecoverTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvtest
