// A two-node cluster steered by the scripted manager, for end-to-end tests
// that watch what the manager is told: nodeA hosts the manager (its script
// and output file live in the test's scratch directory) and nodeB joins it.
// Each node's coordination record can carry extra settings, written before
// the node starts. Reading helpers parse the manager's output lines.
//
// A test fixture: every member belongs to the test thread.
#ifndef CORVALINTHUS_TESTS_E2E_SCRIPTEDCLUSTER_H_
#define CORVALINTHUS_TESTS_E2E_SCRIPTEDCLUSTER_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/NodeHarness.h"
#include "support/PluginLibraries.h"

namespace corvtest {

// Polls path until needle occurs at least n times in it or the timeout
// passes.
inline bool waitForCount(const std::string& path, const std::string& needle, int n,
                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (countOf(readFile(path), needle) >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// One slice view of a "probe" output line.
struct SliceReport {
  int sliceUId;
  int64_t eventsIn;
  int64_t eventsOut;
  int64_t queueSize;
};

// One "probe NODEID [slice UID IN OUT QUEUE]..." output line.
struct ProbeReport {
  int nodeId;
  std::vector<SliceReport> slices;
};

// The probe lines of the manager's output, in arrival order. A line that
// does not have that form fails the test.
inline std::vector<ProbeReport> probeReports(const std::string& output) {
  std::vector<ProbeReport> reports;
  for (const std::string& line : linesOf(output)) {
    if (line.compare(0, 6, "probe ") != 0) continue;
    std::istringstream in(line.substr(6));
    ProbeReport report;
    if (!(in >> report.nodeId)) {
      ADD_FAILURE() << "probe line without a node id: " << line;
      continue;
    }
    for (std::string word; in >> word;) {
      SliceReport slice;
      if (word != "slice" || !(in >> slice.sliceUId >> slice.eventsIn >> slice.eventsOut >> slice.queueSize)) {
        ADD_FAILURE() << "malformed probe line: " << line;
        break;
      }
      report.slices.push_back(slice);
    }
    reports.push_back(report);
  }
  return reports;
}

// The events slice `sliceUId` has sent, summed over the probe lines of the
// manager's output.
inline long eventsSentBy(const std::string& output, int sliceUId) {
  long sum = 0;
  for (const ProbeReport& report : probeReports(output)) {
    for (const SliceReport& slice : report.slices) sum += slice.sliceUId == sliceUId ? slice.eventsOut : 0;
  }
  return sum;
}

// Script lines that create a keyed source of 100 events (10 keys, one slice,
// generating back to back) and a recording sink ("lines" into sinkFile), and
// wire source -> sink.
inline std::string sourceToSinkScript(const std::string& sinkFile) {
  return "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
         " layerType=noorder slices=1 timerInterval=0 parameters=keyCount=10,payloadSize=24,count=100,batch=10\n"
         "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
         " layerType=noorder slices=1 parameters=file=" + sinkFile + ",mode=lines\n"
         "await CreateOperator_SUCCESS 2\n"
         "wire source sink\nawait WireOperator_SUCCESS\n";
}

// Script lines that create a keyed source (one slice; `keys` keys, `events`
// events, 5 per generate call every 5 ms, logging what it sends), a key
// counter (one slice, two state buckets) and a recording sink ("values"
// into `sinkFile`), and wire source -> counter -> sink. Source and counter
// use the event-logging layer with their checkpoints below `checkpoints`.
struct CounterPipeline {
  std::string checkpoints;
  std::string sinkFile;
  int keys = 10;
  int events = 3000;
  int sourceBatchBytes = 1;
  std::string counterLayerType = "noorder";
  int64_t epochLength = 20;
  std::string counterParameters;  // the counter's "parameters", none when empty

  std::string script() const {
    const std::string logging = " logging=1 checkPointDestination=" + checkpoints;
    std::string s = "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
                    " layerType=noorder slices=1 timerInterval=5000 inMemoryEventLogging=true sendingBatchSize=" +
                    std::to_string(sourceBatchBytes) + logging + " parameters=keyCount=" + std::to_string(keys) +
                    ",count=" + std::to_string(events) + ",batch=5\n";
    s += "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") + " layerType=" + counterLayerType +
         " slices=1 stateAccessBuckets=2 checkPointEpochLength=" + std::to_string(epochLength) + logging +
         (counterParameters.empty() ? "" : " parameters=" + counterParameters) + "\n";
    s += "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
         " layerType=noorder slices=1 parameters=file=" + sinkFile + ",mode=values\n";
    s += "await CreateOperator_SUCCESS 3\n";
    return s + "wire source counter\nwire counter sink\nawait WireOperator_SUCCESS 2\n";
  }
};

// The pipeline over `keys` keys and `events` events whose counter counts
// with checksums, for checks of every key by count and checksum.
inline CounterPipeline checksummedPipeline(const std::string& checkpoints, const std::string& sinkFile, int keys,
                                           int events) {
  CounterPipeline pipeline;
  pipeline.checkpoints = checkpoints;
  pipeline.sinkFile = sinkFile;
  pipeline.keys = keys;
  pipeline.events = events;
  pipeline.counterParameters = "checksum=1";
  return pipeline;
}

class ScriptedCluster : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    ns = uniqueNamespace("scripted");
    output = work.path() + "/output.txt";
  }

  // Starts nodeA, hosting the scripted manager on this script, and nodeB,
  // with the extra record lines ("key=value\n"...) of each; returns once the
  // manager has seen nodeB join.
  void startCluster(const std::string& script, const std::string& recordA = "", const std::string& recordB = "") {
    std::string scriptPath = work.writeFile("script.txt", script);
    std::string parameters =
        "script=" + scriptPath + "\noutput=" + output + "\ntimeout=" + std::to_string(scriptWaitMillis) + "\n";
    identity.reset(new PeerIdentity("peerScripted", ns, zookeeper));
    const std::string managerA = "managerLibrary=" + exampleLibrary("ScriptedManager") +
                                 "\nmanagerParameters=" + storedParameters(parameters) + "\n";
    if (persistentRecords) {
      ASSERT_NO_FATAL_FAILURE(writePersistentRecord("nodeA", managerA + recordA));
      if (!recordB.empty()) ASSERT_NO_FATAL_FAILURE(writePersistentRecord("nodeB", recordB));
    } else {
      identity->writeNodeRecord("nodeA", managerA + recordA);
      if (!recordB.empty()) identity->writeNodeRecord("nodeB", recordB);
    }
    std::vector<std::string> argsA = {"--managerNode", "nodeA"};
    argsA.insert(argsA.end(), nodeArgs.begin(), nodeArgs.end());
    a.reset(new NodeProcess("nodeA", ns, argsA, freeLoopbackPort(), placement()));
    ASSERT_TRUE(a->waitUntilListening()) << tailOf(a->log());
    b.reset(new NodeProcess("nodeB", ns, nodeArgs, freeLoopbackPort(), placement()));
    ASSERT_TRUE(waitForText(output, "join nodeB ", std::chrono::seconds(30))) << diagnostics();
  }

  // Waits for the script's end; true when it ran to its last line, false
  // when a wait in it ran out or a line was refused.
  bool scriptDone() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      std::string text = readFile(output);
      bool ended = text.find("script done") != std::string::npos || text.find("timeout ") != std::string::npos;
      if (ended || std::chrono::steady_clock::now() >= deadline) {
        return text.find("script done") != std::string::npos && text.find("timeout ") == std::string::npos &&
               text.find("error ") == std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // Where the cluster's nodes run: the coordination server and the extra
  // node.properties lines set before startCluster.
  NodePlacement placement() const {
    NodePlacement where;
    where.zookeeper = zookeeper;
    where.properties = nodeProperties;
    return where;
  }

  // A node record written ahead with corvalinthus-record, as an operator
  // writes one: it outlives every session. lines: "key=value\n"...
  void writePersistentRecord(const std::string& nodeName, const std::string& lines) {
    ASSERT_FALSE(programPath("corvalinthus-record").empty()) << "corvalinthus-record not built";
    std::vector<std::string> argv{programPath("corvalinthus-record"), "--zookeeper",
                                  zookeeper.empty() ? zookeeperAddress() : zookeeper, "set", ns + "/nodes/" + nodeName};
    for (const std::string& line : linesOf(lines)) {
      if (!line.empty()) argv.push_back(line);
    }
    ProcessResult result = runProcess(argv);
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  }

  void expectBothExitZero() { expectExitZero({a.get(), b.get()}); }

  // Each node ends by itself within 30 s, with status 0.
  void expectExitZero(const std::vector<NodeProcess*>& nodes) {
    for (NodeProcess* node : nodes) {
      SCOPED_TRACE(node->name());
      ProcessResult result = node->process().wait(std::chrono::seconds(30));
      EXPECT_FALSE(result.timedOut) << tailOf(node->log());
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.exitStatus, 0) << result.err;
    }
  }

  std::string diagnostics() {
    std::string text = "manager output:\n" + readFile(output);
    if (a) text += "\nnodeA:\n" + tailOf(a->log()) + "nodeA stderr:\n" + a->process().stderrText();
    if (b) text += "\nnodeB:\n" + tailOf(b->log()) + "nodeB stderr:\n" + b->process().stderrText();
    return text;
  }

  std::string ns;
  // How long each wait of the script waits at most, set before startCluster.
  int scriptWaitMillis = 30000;
  // Command-line options of both nodes, set before startCluster.
  std::vector<std::string> nodeArgs;
  // The nodes' coordination server ("host:port"; empty: the test server)
  // and more lines of their node.properties, set before startCluster.
  std::string zookeeper;
  std::string nodeProperties;
  // The records of nodeA and nodeB are written with corvalinthus-record
  // instead of through the identity, whose records end with its session.
  bool persistentRecords = false;
  TempDir work{"scripted"};
  std::string output;
  std::unique_ptr<PeerIdentity> identity;  // holds the node records
  std::unique_ptr<NodeProcess> a, b;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_E2E_SCRIPTEDCLUSTER_H_
