// A source that generates as fast as it is called, on a node with four
// pool threads, feeding a sink on the other node that takes each event
// several times longer than the source makes it: the queue figures both
// nodes report stay within the slices' queue bound (plus what one
// generator call and one data packet carry past it) and neither node's
// resident memory grows beyond a fixed margin over several seconds; and a
// finite source through the same held-back pipeline loses no event, also
// when the pipeline comes back to the source's node (a node holds back only
// the peers that fill its over-full slices, so a slice that drains by
// sending to a peer is never held by a queue that waits for it).
//
// The first two run for a sink of each queue family: the unordered queue,
// the deterministic merge (whose events wait for every channel) and the
// epoch types (whose events wait for their epoch, and with agreement for
// its Commit). An ordered slice holds nothing back while it waits for
// input, so none of them stalls at its bound: the finite run, from two
// sources whose events wait for each other's, loses no event; fed by one
// source, each keeps its queue and memory within the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

// sliceQueueBound of both nodes: small (two packets), so that the sink's
// queue reaches it however much of each packet the receiving thread
// processes at once.
const int64_t kBound = 128 << 10;
// What may lie beyond the bound: a generator call's batch and a data
// packet in delivery, with room to spare.
const int64_t kBeyondBound = 1 << 20;
const int64_t kRssMargin = 256LL << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized nodes run several times slower, and the address sanitizer's
// quarantine keeps freed memory resident: fewer events, and resident memory
// is no measure of what the node holds. The sanitizers slow the source's
// code more than the sink's writes, so the sink may keep up with it.
const int64_t kEventScale = 10;
const bool kMemoryIsMeasured = false;
const bool kSinkIsSlower = false;
#else
const int64_t kEventScale = 1;
const bool kMemoryIsMeasured = true;
const bool kSinkIsSlower = true;
#endif

// A sink's layer type, what the script does once every event has reached
// the sink, and how many events of a finite run the type keeps unprocessed
// by design at the end of the stream.
struct SinkCase {
  const char* layerType;
  const char* atEnd;
  int64_t held;
};

// The merge keeps each channel's newest event until "flushQueue"; the
// agreement type processes an epoch once committed, so the last epoch (of
// the default length 10, timestamps 1 .. count) of each source stays.
const SinkCase kSinkCases[] = {{"noorder", "", 0},
                               {"deterministic", "updateSlice 2 flushQueue 1\n", 0},
                               {"virtualsynchrony", "", 0},
                               {"virtualsynchronydelayagree", "", 20}};

void PrintTo(const SinkCase& sinkCase, std::ostream* out) { *out << sinkCase.layerType; }

class OverloadTest : public ScriptedCluster {
 protected:
  void SetUp() override {
    ScriptedCluster::SetUp();
    nodeArgs = {"--threads", "4"};
  }

  // A source (uid 1) on nodeA, with `second` another one (uid 3), into a
  // sink (uid 2) of `sinkType` on nodeB, launched; `count` events from
  // each source, -1 for no end. Two upstream channels give an ordered sink
  // events that wait for the other one. With one source, which sends in
  // 64 KiB batches, the sink takes one event per pass and writes a line
  // per event, which keeps every sink type slower than the source (a
  // source whose every event is a packet of its own is no faster than the
  // sink: its generator waits for its own forwarding).
  std::string pipeline(int64_t count, const std::string& sinkParameters, const std::string& sinkType, bool second) {
    if (!second) {
      return "awaitJoin 1\n"
             "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
             " layerType=noorder slices=1 timerInterval=0 sendingBatchSize=65536 parameters=keyCount=100,payloadSize=100,batch=64,count=" +
             std::to_string(count) + "\n"
             "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
             " layerType=" + sinkType + " slices=1 processingBatchSize=1 parameters=" + sinkParameters + "\n"
             "await CreateOperator_SUCCESS 2\n"
             "wire source sink\nawait WireOperator_SUCCESS\n"
             "deploy nodeA source 0 1\ndeploy nodeB sink 0 2\nawait DeployOperatorSlice_SUCCESS 2\n"
             "launch 2\nawait LaunchOperatorSlice_SUCCESS\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 2\n";
    }
    const std::string source = "libraryPath=" + exampleLibrary("KeyedSource") +
                               " layerType=noorder slices=1 timerInterval=0 parameters=keyCount=100,payloadSize=100,"
                               "batch=64,count=" + std::to_string(count) + ",keyFirst=";
    return "awaitJoin 1\n"
           "createOperator source " + source + "0\n"
           "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
           " layerType=" + sinkType + " slices=1 parameters=" + sinkParameters + "\n"
           "createOperator second " + source + "100\n"
           "await CreateOperator_SUCCESS 3\n"
           "wire source sink\nwire second sink\nawait WireOperator_SUCCESS 2\n"
           "deploy nodeA source 0 1\ndeploy nodeB sink 0 2\ndeploy nodeA second 0 3\n"
           "await DeployOperatorSlice_SUCCESS 3\n"
           "launch 2\nawait LaunchOperatorSlice_SUCCESS\nlaunch 1\nlaunch 3\nawait LaunchOperatorSlice_SUCCESS 3\n";
  }

  const std::string record = "performanceMetricsInterval=100000\nsliceQueueBound=" + std::to_string(kBound) + "\n";
};

class SinkOverloadTest : public OverloadTest, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(SinkOverloadTest, AnUnpacedSourceIntoASlowSinkKeepsQueuesAndMemoryBounded) {
  const std::string sinkFile = work.path() + "/sink.txt";
  // One source: two that drift apart would let an ordered sink queue
  // what waits for the slower one, beyond any fixed margin.
  const std::string script = pipeline(-1, "file=" + sinkFile + ",mode=lines", GetParam().layerType, false) +
                             "awaitProbe 2 " + std::to_string(200000 / kEventScale) + "\nsleep 4000\n"
                             "teardown 1\nteardown 2\nawait TeardownOperatorSlice_SUCCESS 2\n"
                             "remove 1\nremove 2\nawait RemoveOperatorSlice_SUCCESS 2\n"
                             "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script, record, record));
  ASSERT_TRUE(waitForText(output, "outcome LaunchOperatorSlice_SUCCESS", seconds(30))) << diagnostics();
  const int64_t startA = residentBytes(a->process().pid());
  const int64_t startB = residentBytes(b->process().pid());
  ASSERT_GT(startA, 0);
  ASSERT_GT(startB, 0);
  int64_t peakA = startA, peakB = startB;
  while (readFile(output).find("outcome TeardownOperatorSlice_SUCCESS") == std::string::npos &&
         a->process().running() && b->process().running()) {
    peakA = std::max(peakA, residentBytes(a->process().pid()));
    peakB = std::max(peakB, residentBytes(b->process().pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(scriptDone()) << diagnostics();
  if (kMemoryIsMeasured) {
    EXPECT_LT(peakA - startA, kRssMargin) << "nodeA from " << startA << " to " << peakA;
    EXPECT_LT(peakB - startB, kRssMargin) << "nodeB from " << startB << " to " << peakB;
  }

  int64_t sourceQueue = 0, sinkQueue = 0, sinkEvents = 0;
  for (const ProbeReport& report : probeReports(readFile(output))) {
    for (const SliceReport& slice : report.slices) {
      int64_t& queue = slice.sliceUId == 2 ? sinkQueue : sourceQueue;
      queue = std::max(queue, slice.queueSize);
      if (slice.sliceUId == 2) sinkEvents += slice.eventsIn;
    }
  }
  // The pipeline was overloaded (the queues reached their bound) and kept
  // to it.
  if (kSinkIsSlower) EXPECT_GT(sourceQueue + sinkQueue, kBound / 2) << diagnostics();
  EXPECT_LE(sourceQueue, kBound + kBeyondBound);
  EXPECT_LE(sinkQueue, kBound + kBeyondBound);
  EXPECT_GE(sinkEvents, 200000 / kEventScale);
  expectBothExitZero();
}

TEST_P(SinkOverloadTest, AFiniteSourceThroughHeldBackQueuesLosesNoEvent) {
  const int64_t events = 300000 / kEventScale;
  const std::string sinkFile = work.path() + "/count.txt";
  const std::string script = pipeline(events / 2, "file=" + sinkFile + ",mode=count,flushEvery=1000", GetParam().layerType, true) +
                             "awaitProbe 2 " + std::to_string(events) + "\n" + GetParam().atEnd +
                             "teardown 1\nteardown 3\nteardown 2\nawait TeardownOperatorSlice_SUCCESS 3\n"
                             "remove 1\nremove 3\nremove 2\nawait RemoveOperatorSlice_SUCCESS 3\n"
                             "shutDownNode nodeB\nshutDown\n";
  // A smaller bound than the other test: the sink's queue crosses it often.
  const std::string small = "performanceMetricsInterval=100000\nsliceQueueBound=65536\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script, small, small));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  expectBothExitZero();
  EXPECT_EQ(readFile(sinkFile), std::to_string(events - GetParam().held) + "\n");
  int64_t sinkEvents = 0;
  for (const ProbeReport& report : probeReports(readFile(output))) {
    for (const SliceReport& slice : report.slices) sinkEvents += slice.sliceUId == 2 ? slice.eventsIn : 0;
  }
  EXPECT_EQ(sinkEvents, events);
}

INSTANTIATE_TEST_SUITE_P(LayerTypes, SinkOverloadTest, ::testing::ValuesIn(kSinkCases),
                         [](const ::testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.layerType); });

TEST_F(OverloadTest, APipelineBackToTheSourcesNodeLosesNoEventUnderHeldBackQueues) {
  const int64_t events = 200000 / kEventScale;
  const std::string sinkFile = work.path() + "/count.txt";
  const std::string script =
      "awaitJoin 1\n"
      "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
      " layerType=noorder slices=1 timerInterval=0 parameters=keyCount=100,payloadSize=100,batch=64,count=" +
      std::to_string(events) + "\n"
      "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") +
      " layerType=noorder slices=1 stateAccessBuckets=4\n"
      "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
      " layerType=noorder slices=1 parameters=file=" + sinkFile + ",mode=count,flushEvery=1000\n"
      "await CreateOperator_SUCCESS 3\n"
      "wire source counter\nwire counter sink\nawait WireOperator_SUCCESS 2\n"
      "deploy nodeA source 0 1\ndeploy nodeB counter 0 2\ndeploy nodeA sink 0 3\n"
      "await DeployOperatorSlice_SUCCESS 3\n"
      "launch 3\nawait LaunchOperatorSlice_SUCCESS\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 2\n"
      "launch 1\nawait LaunchOperatorSlice_SUCCESS 3\n"
      "awaitProbe 3 " + std::to_string(events) + "\n"
      "teardown 1\nteardown 2\nteardown 3\nawait TeardownOperatorSlice_SUCCESS 3\n"
      "remove 1\nremove 2\nremove 3\nawait RemoveOperatorSlice_SUCCESS 3\n"
      "shutDownNode nodeB\nshutDown\n";
  const std::string small = "performanceMetricsInterval=100000\nsliceQueueBound=65536\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script, small, small));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  expectBothExitZero();
  EXPECT_EQ(readFile(sinkFile), std::to_string(events) + "\n");
}

}  // namespace
}  // namespace corvtest
