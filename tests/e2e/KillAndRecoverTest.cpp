// Recovery of a slice lost with its node, across node processes: a keyed
// source on nodeA logs every event it sends to a counter on nodeB, whose
// outputs (each key's running count) go to a recording sink on nodeA. Both
// source and counter use the event-logging layer with one checkpoint root.
// nodeB is killed with SIGKILL while events flow; the scripted manager waits
// for the loss, deploys the counter under a new uid on nodeC (which joins
// only then and sees the same checkpoint root), launches and recovers it.
//
// What must hold: once the source has sent everything, every key's highest
// count at the sink is exactly what the source emitted for it, by count and
// by the checksum of the event numbers counted, and no line ever shows more;
// the recovery is reported once, as a success. No output is ever computed
// from a state that missed a key's first events (each line carries the
// smallest event number its count holds), and none after the loss counts
// less than the lost slice's committed checkpoint: a replacement launched
// before its recovery processes nothing from a fresh state. The counter's
// layer type varies where it matters, in the backlog case: each type keeps
// queued events in its own structures (queue, epochs, merge channels), and
// every one of them must drop what it queued before the restore. Some
// cases run the source on a node of its own, away from the manager.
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

#include "SamplePayload.h"
#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

const int kKeys = 10;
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
  bool sourceApart = false;  // the source on nodeS, neither the manager's node nor the counter's
  // The replacement is launched (to process) and gets live events for a
  // while before its recovery is asked for.
  bool flowBeforeRecovery = false;
  int events = 3000;  // 5 every 5 ms: about three seconds for 3000
  // nodeB is frozen (SIGSTOP) past its coordination session instead of
  // killed, every node detecting failures through the coordination
  // service, and goes on once its slice has been recovered on nodeC.
  bool frozen = false;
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
    {"LaunchedBeforeRecoveryWhileEventsFlow", 1, 20, true, false, false, "", 0, "noorder", true, true, 8000},
    {"MergeWithFinalizerLaunchedBeforeRecovery", 1, 20, true, false, false, "", 0, "deterministicfin", true, true,
     8000},
    {"FrozenPastItsSessionAndResumedAfterTheRecovery", 1, 20, true, false, false, "", 0, "noorder", false, false, 8000,
     true},
};

// The merge types hold each channel's newest event until a later one comes.
bool holdsLastEvent(const RecoveryCase& c) {
  return std::string(c.counterLayerType) == "deterministic" || std::string(c.counterLayerType) == "deterministicfin";
}

// A sink line: "<key> <count> <checksum> <smallest event number>".
struct SinkLine {
  int key = 0;
  long count = 0;
  unsigned long long checksum = 0;
  long long smallest = 0;
};

std::vector<SinkLine> sinkLinesOf(const std::string& text) {
  std::vector<SinkLine> lines;
  for (const std::string& line : linesOf(text)) {
    SinkLine l;
    if (sscanf(line.c_str(), "%d %ld %llu %lld", &l.key, &l.count, &l.checksum, &l.smallest) == 4) lines.push_back(l);
  }
  return lines;
}

uint64_t readLE(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// Each key's count in the checkpoint committed in `sliceDir`: the commit
// record names a file per bucket, whose first record is the counter's state
// (entries of key, count, checksum, smallest number).
std::map<int, long> committedCounts(const std::string& sliceDir) {
  std::map<int, long> counts;
  for (const std::string& line : linesOf(readFile(sliceDir + "checkpoint.commit"))) {
    char file[128];
    if (sscanf(line.c_str(), "bucket %*d %127s", file) != 1) continue;
    const std::string bytes = readFile(sliceDir + file);
    if (bytes.size() < 8) continue;
    const size_t size = readLE(bytes, 4, 4);
    for (size_t at = 8; at + 28 <= 8 + size && at + 28 <= bytes.size(); at += 28) {
      counts[static_cast<int>(readLE(bytes, at, 4))] = static_cast<long>(readLE(bytes, at + 4, 8));
    }
  }
  return counts;
}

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
    pipeline.events = c.events;
    pipeline.sourceBatchBytes = c.sourceBatchBytes;
    pipeline.counterLayerType = c.counterLayerType;
    pipeline.epochLength = c.epochLength;
    pipeline.counterParameters = "checksum=1";
    // Joins in order: nodeB, nodeS (when apart), nodeC, nodeGo (when events
    // flow first), nodeFlush (merge types), nodeEnd.
    int joins = 1;
    std::string s = "awaitJoin 1\n";
    if (c.sourceApart) s += "awaitJoin " + std::to_string(++joins) + "\n";
    s += pipeline.script();
    s += "deploy nodeA sink 0 3\ndeploy nodeB counter 0 2\ndeploy " + std::string(c.sourceApart ? "nodeS" : "nodeA") +
         " source 0 1\n";
    s += "await DeployOperatorSlice_SUCCESS 3\n";
    s += "launch 3\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 2\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 3\n";
    // The loss of nodeB, then the replacement on nodeC.
    s += "await RemoveOperatorSlice_SUCCESS\nawaitJoin " + std::to_string(++joins) + "\n";
    s += "deploy nodeC counter 0 " + std::to_string(kReplacementUId) + "\nawait DeployOperatorSlice_SUCCESS 4\n";
    s += "launch " + std::to_string(kReplacementUId) +
         (c.backlog ? " CONSUME\nawait LaunchOperatorSliceConsume_SUCCESS\n" : "\nawait LaunchOperatorSlice_SUCCESS 4\n");
    if (c.backlog) s += "sleep 300\n";
    // The test starts nodeGo once the source has sent more events since.
    if (c.flowBeforeRecovery) s += "awaitJoin " + std::to_string(++joins) + "\n";
    s += "recover " + std::to_string(kReplacementUId) + "\nawait RecoverOperatorSlice_SUCCESS\n";
    if (c.backlog) {
      s += "launch " + std::to_string(kReplacementUId) + " PROCESS\nawait LaunchOperatorSliceProcess_SUCCESS\n";
    }
    // The test asks for the flush by starting nodeFlush once only the last
    // event is missing, and has looked at the sink once nodeEnd joins.
    if (holdsLastEvent(c)) {
      s += "awaitJoin " + std::to_string(++joins) + "\nupdateSlice " + std::to_string(kReplacementUId) +
           " flushQueue 1\n";
    }
    s += "awaitJoin " + std::to_string(++joins) + "\nshutDownNode nodeEnd\n";
    if (holdsLastEvent(c)) s += "shutDownNode nodeFlush\n";
    if (c.flowBeforeRecovery) s += "shutDownNode nodeGo\n";
    if (c.sourceApart) s += "shutDownNode nodeS\n";
    s += "shutDownNode nodeC\nshutDown\n";
    return s;
  }

  // Highest count per key at the sink so far, and how many lines it has.
  std::map<int, long> highest(int* lines = nullptr) {
    std::map<int, long> top;
    std::vector<SinkLine> all = sinkLinesOf(readFile(sinkFile));
    for (const SinkLine& line : all) top[line.key] = std::max(top[line.key], line.count);
    if (lines != nullptr) *lines = static_cast<int>(all.size());
    return top;
  }

  int sinkLines() {
    int n = 0;
    highest(&n);
    return n;
  }

  // Events the source slice has sent so far, by the performance reports.
  long sourceSent() { return eventsSentBy(readFile(output), 1); }

  // Every key at its emitted count, with the checksum of its event numbers.
  bool allExact() {
    std::map<int, SinkLine> top;
    for (const SinkLine& line : sinkLinesOf(readFile(sinkFile))) {
      if (line.count >= top[line.key].count) top[line.key] = line;
    }
    if (static_cast<int>(top.size()) != kKeys) return false;
    for (auto& key : top) {
      if (key.second.count != perKey || key.second.checksum != expected[key.first]) return false;
    }
    return true;
  }

  std::string tops() {
    std::ostringstream out;
    for (auto& key : highest()) out << key.first << "=" << key.second << " ";
    return out.str();
  }

  std::map<int, unsigned long long> expected;  // key -> checksum of its event numbers
  long perKey = 0;
  std::string sinkFile = work.path() + "/sink.txt";
  std::unique_ptr<NodeProcess> c, source, go, flush, end;
};

TEST_P(KillAndRecoverTest, CountsAreExactAfterTheCounterIsRecoveredOnAnotherNode) {
  const RecoveryCase& param = GetParam();
  perKey = param.events / kKeys;
  for (int n = 0; n < param.events; ++n) expected[n % kKeys] += sample::numberMix(n);
  if (param.failBucket1From > 0) {
    // A directory that cannot be removed stands where each of those files
    // would be written.
    const std::string slice = work.path() + "/checkpoints/counter/0/";
    for (int64_t t = param.failBucket1From; t <= param.failBucket1From + 300; ++t) {
      std::string blocked = slice + "1-" + std::to_string(t) + "-" + std::to_string(kCounterUId) + ".dat.tmp/x";
      ASSERT_TRUE(makeDirectories(blocked)) << blocked;
    }
  }
  if (param.frozen) {
    // nodeB's session ends soon after it stops answering; the manager's
    // node takes that for the node's loss.
    nodeProperties = "zookeeperTimeout=2000\n";
    const std::string detect = "useZookeeperForFailureDetection=true\n";
    ASSERT_NO_FATAL_FAILURE(startCluster(script(param), detect, detect));
  } else {
    ASSERT_NO_FATAL_FAILURE(startCluster(script(param)));
  }
  if (param.sourceApart) source.reset(new NodeProcess("nodeS", ns));
  if (param.checkpointFirst) {
    NodeProcess* sourceNode = param.sourceApart ? source.get() : a.get();
    ASSERT_TRUE(waitUntil([&] { return countOf(sourceNode->log(), "Received CheckpointAck from ") >= 1; }, seconds(30)))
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
  ASSERT_LT(sourceSent(), param.events) << "the source ended before the kill";
  // What nodeB begins to write, rename or send for its checkpoints, each
  // logged before it is done: a step under way when it stopped may end,
  // no further one may begin. A commit record is written to a temporary
  // file and renamed into place in one step (one check of the fence), so
  // its rename is not counted as a step of its own.
  const std::vector<std::string> steps = {"Started writing to file:", "Renaming file ", "Sending CheckpointAck to "};
  auto stepsIn = [](const std::string& log, const std::string& step) {
    int count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(step) == std::string::npos) continue;
      if (step == "Renaming file " && line.find("/checkpoint.commit.") != std::string::npos) continue;
      ++count;
    }
    return count;
  };
  std::vector<int> stepsAtFreeze;
  if (param.frozen) {
    ASSERT_TRUE(freezeProcess(b->process()));
    for (const std::string& step : steps) stepsAtFreeze.push_back(stepsIn(b->log(), step));
  } else {
    b->process().signal(SIGKILL);
    ProcessResult killed = b->process().wait(seconds(20));
    ASSERT_EQ(killed.termSignal, SIGKILL);
  }
  // What the replacement will be restored to; every later line counts more.
  const size_t linesAtLoss = sinkLinesOf(readFile(sinkFile)).size();
  const std::map<int, long> restored = committedCounts(work.path() + "/checkpoints/counter/0/");

  if (param.afterSourceEnded) {
    ASSERT_TRUE(waitUntil([&] { return sourceSent() >= param.events; }, seconds(30))) << diagnostics();
  }
  if (param.nodeCRecord[0] != '\0') identity->writeNodeRecord("nodeC", param.nodeCRecord);
  c.reset(new NodeProcess("nodeC", ns));
  if (param.flowBeforeRecovery) {
    // Launched to process, the replacement gets a few hundred live events
    // before its recovery is asked for.
    ASSERT_TRUE(waitForCount(output, "outcome LaunchOperatorSlice_SUCCESS", 4, std::chrono::seconds(40)))
        << diagnostics() << "\nnodeC:\n" << tailOf(c->log());
    const long sentAtLaunch = sourceSent();
    ASSERT_TRUE(waitUntil([&] { return sourceSent() >= sentAtLaunch + 300; }, seconds(30))) << diagnostics();
    ASSERT_LT(sourceSent(), param.events) << "the source ended before the recovery";
    go.reset(new NodeProcess("nodeGo", ns));
  }
  if (param.frozen) {
    // Replaced, nodeB goes on: it learns that its session expired and ends
    // at once, writing nothing more where its replacement checkpoints.
    ASSERT_TRUE(waitForCount(output, "outcome RecoverOperatorSlice_SUCCESS", 1, seconds(40)))
        << diagnostics() << "\nnodeC:\n" << tailOf(c->log());
    b->process().signal(SIGCONT);
    ProcessResult resumed = b->process().wait(seconds(30));
    ASSERT_FALSE(resumed.timedOut) << "the dropped node runs on: " << tailOf(b->log()) << "\nnodeB stderr:\n"
                                   << b->process().stderrText();
    EXPECT_TRUE(resumed.exited);
    EXPECT_EQ(resumed.exitStatus, 1);
    const std::string logB = b->log();
    EXPECT_EQ(countOf(logB, " ERROR "), 1) << tailOf(logB);
    EXPECT_EQ(countOf(logB, "of this node expired: with useZookeeperForFailureDetection the cluster has dropped"), 1)
        << tailOf(logB);
    // The stop may fall between a step's check of the fence and its log
    // line, so that step shows up after the freeze; each later step checks
    // the fence again, so no second one may.
    int begunAfterFreeze = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_GE(stepsIn(logB, steps[i]), stepsAtFreeze[i]) << steps[i];
      begunAfterFreeze += stepsIn(logB, steps[i]) - stepsAtFreeze[i];
    }
    EXPECT_LE(begunAfterFreeze, 1) << tailOf(logB, 60);
  }
  if (holdsLastEvent(param)) {
    // Everything but the stream's last event, which the merge holds.
    EXPECT_TRUE(waitUntil(
        [&] {
          long total = 0;
          for (auto& key : highest()) total += key.second;
          return total == param.events - 1;
        },
        seconds(40)))
        << diagnostics() << "\nnodeC:\n" << tailOf(c->log());
    flush.reset(new NodeProcess("nodeFlush", ns));
  }
  EXPECT_TRUE(waitUntil([&] { return allExact(); }, seconds(40)))
      << "highest counts: " << tops() << "\n" << diagnostics() << "\nnodeC:\n" << tailOf(c->log());
  // Exactly reached, never passed: no line above the emitted count. No
  // line computed from a state that missed the key's first event, and none
  // after the loss below what the restored state holds.
  for (auto& key : highest()) EXPECT_EQ(key.second, perKey) << "key " << key.first;
  const std::vector<SinkLine> lines = sinkLinesOf(readFile(sinkFile));
  int fresh = 0, below = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    fresh += lines[i].smallest != lines[i].key;
    auto held = restored.find(lines[i].key);
    below += i >= linesAtLoss && held != restored.end() && lines[i].count <= held->second;
  }
  EXPECT_EQ(fresh, 0) << "lines computed from a state without the key's first event";
  EXPECT_EQ(below, 0) << "lines after the loss at or below the restored count";
  const std::string text = readFile(output);
  EXPECT_EQ(countOf(text, "outcome RecoverOperatorSlice_SUCCESS"), 1) << diagnostics();
  EXPECT_EQ(countOf(text, "outcome RecoverOperatorSlice_FAILED"), 0) << diagnostics();

  end.reset(new NodeProcess("nodeEnd", ns));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  std::vector<NodeProcess*> ending{a.get(), c.get()};
  for (NodeProcess* node : {source.get(), go.get(), flush.get()}) {
    if (node != nullptr) ending.push_back(node);
  }
  expectExitZero(ending);
}

INSTANTIATE_TEST_SUITE_P(Cases, KillAndRecoverTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvtest
