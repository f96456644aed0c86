// What the manager sees of a running cluster of two node processes, and the
// adapter connections of slices to an outside program (this test process,
// over 127.0.0.1). Performance reports arrive from both nodes at the
// configured interval and count every event of a sink exactly once, spread
// over the reports; the sink's custom probes reach the manager under its
// slice uid. Records that the program writes into an adapter source reach a
// sink on the other node whole, however the bytes are split on the way; a
// source whose port is taken listens nowhere and its node goes on; a node
// set to abort on adapter failures ends with exit code 1 and says why when
// the program goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

const int kRecordSize = 16;

// One adapter source record: the key (little-endian) and filler bytes.
std::string record(int32_t key) {
  std::string bytes(kRecordSize, '\0');
  uint32_t raw = static_cast<uint32_t>(key);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(raw >> (8 * i));
  for (int i = 4; i < kRecordSize; ++i) bytes[i] = static_cast<char>(key + i);
  return bytes;
}

// Connects to an adapter source's port, retrying while the slice has not
// started listening yet.
std::unique_ptr<RawPeer> connectToSource(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::unique_ptr<RawPeer> peer(new RawPeer(port));
    if (peer->connected() || std::chrono::steady_clock::now() >= deadline) return peer;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The script lines that run an adapter source (uid 1, listening on port)
// on sourceNode into a recording sink (uid 2, writing sinkFile) on
// sinkNode, up to both launches.
std::string adapterPipeline(int port, const std::string& sinkFile, const std::string& sourceNode,
                            const std::string& sinkNode) {
  return "awaitJoin 1\n"
         "createOperator source libraryPath=" + exampleLibrary("AdapterSource") +
         " layerType=noorder slices=1 timerInterval=0 parameters=port=" + std::to_string(port) +
         ",recordSize=" + std::to_string(kRecordSize) + "\n"
         "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
         " layerType=noorder slices=1 parameters=file=" + sinkFile + ",mode=lines\n"
         "await CreateOperator_SUCCESS 2\n"
         "wire source sink\nawait WireOperator_SUCCESS\n"
         "deploy " + sourceNode + " source 0 1\ndeploy " + sinkNode + " sink 0 2\n"
         "await DeployOperatorSlice_SUCCESS 2\n"
         "launch 2\nawait LaunchOperatorSlice_SUCCESS\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 2\n";
}

class MonitoringTest : public ScriptedCluster {};

TEST_F(MonitoringTest, ReportsFromBothNodesCountEverySinkEventOnceAndCustomProbesCarryTheSinksUid) {
  const int events = 400;
  const int probeEvery = 50;
  // The source spreads its events over at least a second (40 calls 25 ms
  // apart), so that several 100 ms reports see them.
  const std::string script =
      "awaitJoin 1\n"
      "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
      " layerType=noorder slices=1 timerInterval=25000 parameters=keyCount=10,payloadSize=24,count=" +
      std::to_string(events) + ",batch=10\n"
      "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
      " layerType=noorder slices=1 parameters=probeEvery=" + std::to_string(probeEvery) + "\n"
      "await CreateOperator_SUCCESS 2\n"
      "wire source sink\nawait WireOperator_SUCCESS\n"
      "deploy nodeA source 0 1\ndeploy nodeB sink 0 2\nawait DeployOperatorSlice_SUCCESS 2\n"
      "launch 2\nawait LaunchOperatorSlice_SUCCESS\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 2\n"
      "awaitProbe 2 " + std::to_string(events) + "\n"
      "teardown 1\nteardown 2\nawait TeardownOperatorSlice_SUCCESS 2\n"
      "remove 1\nremove 2\nawait RemoveOperatorSlice_SUCCESS 2\n"
      "shutDownNode nodeB\nshutDown\n";
  const std::string interval = "performanceMetricsInterval=100000\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script, interval, interval));
  const int idA = identity->idOf("nodeA");
  const int idB = identity->idOf("nodeB");
  ASSERT_GE(idA, 0);
  ASSERT_GE(idB, 0);
  ASSERT_NE(idA, idB);
  ASSERT_TRUE(scriptDone()) << diagnostics();
  // The last custom probe is sent after the sink's last event; the report
  // that counted that event may have come first.
  EXPECT_TRUE(waitForCount(output, "custom ", events / probeEvery, seconds(30))) << diagnostics();
  expectBothExitZero();

  std::map<int, int> reportsPerNode;
  std::map<int, int64_t> eventsInPerSlice;
  std::map<int, std::map<int, int>> nodesPerSlice;  // slice uid -> node id -> reports
  int sinkReportsWithEvents = 0;
  for (const ProbeReport& report : probeReports(readFile(output))) {
    ++reportsPerNode[report.nodeId];
    for (const SliceReport& slice : report.slices) {
      eventsInPerSlice[slice.sliceUId] += slice.eventsIn;
      ++nodesPerSlice[slice.sliceUId][report.nodeId];
      if (slice.sliceUId == 2 && slice.eventsIn > 0) ++sinkReportsWithEvents;
      EXPECT_GE(slice.eventsIn, 0);
      EXPECT_GE(slice.eventsOut, 0);
    }
  }
  EXPECT_EQ(reportsPerNode.size(), 2u) << diagnostics();
  EXPECT_GE(reportsPerNode[idA], 3) << diagnostics();
  EXPECT_GE(reportsPerNode[idB], 3) << diagnostics();
  // Each node reports its own slices only.
  EXPECT_EQ(nodesPerSlice[1].size(), 1u);
  EXPECT_GT(nodesPerSlice[1][idA], 0);
  EXPECT_EQ(nodesPerSlice[2].size(), 1u);
  EXPECT_GT(nodesPerSlice[2][idB], 0);
  // The counters start again after every report: their sum over all
  // reports is the number of events, and it grew over several reports.
  EXPECT_EQ(eventsInPerSlice[2], events) << diagnostics();
  EXPECT_GE(sinkReportsWithEvents, 2) << diagnostics();

  EXPECT_EQ(countOf(readFile(output), "custom "), events / probeEvery) << diagnostics();
  EXPECT_EQ(countOf(readFile(output), "custom 2 8\n"), events / probeEvery) << diagnostics();
}

TEST_F(MonitoringTest, RecordsAnExternalProgramWritesIntoAnAdapterSourceReachTheSinkOnTheOtherNode) {
  const int port = freeLoopbackPort();
  const int perConnection = 60;
  const std::string sinkFile = work.path() + "/sink.txt";
  const std::string script =
      adapterPipeline(port, sinkFile, "nodeA", "nodeB") +
      "awaitProbe 2 " + std::to_string(2 * perConnection) + "\n"
      "teardown 1\nteardown 2\nawait TeardownOperatorSlice_SUCCESS 2\n"
      "remove 1\nremove 2\nawait RemoveOperatorSlice_SUCCESS 2\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(waitForCount(output, "outcome LaunchOperatorSlice_SUCCESS ", 2, seconds(60))) << diagnostics();

  // Two programs at once, each with its own keys; the bytes go out in
  // pieces that cut records at every offset.
  std::unique_ptr<RawPeer> first = connectToSource(port, seconds(30));
  ASSERT_TRUE(first->connected()) << diagnostics();
  std::unique_ptr<RawPeer> second = connectToSource(port, seconds(30));
  ASSERT_TRUE(second->connected()) << diagnostics();
  std::string bytesFirst, bytesSecond;
  for (int i = 0; i < perConnection; ++i) {
    bytesFirst += record(i);
    bytesSecond += record(-1000 - i);
  }
  const size_t pieces[] = {7, 1, 16, 23, 3, 40, 5};
  size_t atFirst = 0, atSecond = 0;
  for (size_t n = 0; atFirst < bytesFirst.size() || atSecond < bytesSecond.size(); ++n) {
    size_t size = pieces[n % (sizeof pieces / sizeof pieces[0])];
    ASSERT_TRUE(first->send(bytesFirst.substr(atFirst, size)));
    ASSERT_TRUE(second->send(bytesSecond.substr(atSecond, size)));
    atFirst = std::min(bytesFirst.size(), atFirst + size);
    atSecond = std::min(bytesSecond.size(), atSecond + size);
  }
  // The programs leave at once: what they wrote before is still read, and
  // their going does not stop the node.
  first->close();
  second->close();
  ASSERT_TRUE(scriptDone()) << diagnostics();
  expectBothExitZero();

  std::map<std::string, int> received;
  for (const std::string& line : linesOf(readFile(sinkFile))) ++received[line];
  std::map<std::string, int> expected;
  for (int i = 0; i < perConnection; ++i) {
    expected[std::to_string(i) + " " + std::to_string(kRecordSize)] = 1;
    expected[std::to_string(-1000 - i) + " " + std::to_string(kRecordSize)] = 1;
  }
  EXPECT_EQ(received, expected) << diagnostics();
}

TEST_F(MonitoringTest, AnAdapterSourceWhosePortIsTakenListensNowhereAndTheNodeGoesOn) {
  // Another program holds the port first.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 4), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  const std::string script =
      "awaitJoin 1\n"
      "createOperator source libraryPath=" + exampleLibrary("AdapterSource") +
      " layerType=noorder slices=1 timerInterval=0 parameters=port=" + std::to_string(port) + "\n"
      "await CreateOperator_SUCCESS\n"
      "deploy nodeB source 0 1\nawait DeployOperatorSlice_SUCCESS\n"
      "launch 1\nawait LaunchOperatorSlice_SUCCESS\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  const std::string refused = "AdapterSource cannot listen on 127.0.0.1:" + std::to_string(port) + "\n";
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (b->process().stderrText().find(refused) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_NE(b->process().stderrText().find(refused), std::string::npos) << b->process().stderrText();
  close(taken);
  // Both nodes still answer and shut down cleanly.
  for (NodeProcess* node : {b.get(), a.get()}) {
    SCOPED_TRACE(node->name());
    std::string why;
    EXPECT_TRUE(shutDownThroughPeer(*node, *identity, &why)) << why << "\n" << tailOf(node->log());
  }
}

TEST_F(MonitoringTest, ANodeThatAbortsOnAdapterFailuresEndsWithExitCodeOneWhenTheProgramLeaves) {
  const int port = freeLoopbackPort();
  const std::string sinkFile = work.path() + "/sink.txt";
  // The source runs on nodeB, which aborts on adapter failures; the sink
  // and the manager stay on nodeA.
  const std::string script = adapterPipeline(port, sinkFile, "nodeB", "nodeA");
  ASSERT_NO_FATAL_FAILURE(startCluster(script, "", "abortOnCrashExternal=true\n"));
  const int idB = identity->idOf("nodeB");
  ASSERT_TRUE(scriptDone()) << diagnostics();

  std::unique_ptr<RawPeer> program = connectToSource(port, seconds(30));
  ASSERT_TRUE(program->connected()) << diagnostics();
  // One record through, so the connection is up and its next read waits
  // when the program leaves.
  ASSERT_TRUE(program->send(record(7)));
  ASSERT_TRUE(waitForText(sinkFile, "7 16\n", seconds(30))) << diagnostics();
  program->close();

  ProcessResult result = b->process().wait(seconds(30));
  ASSERT_FALSE(result.timedOut) << diagnostics();
  EXPECT_TRUE(result.exited) << "signal " << result.termSignal;
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  // The worker thread logs the failure at ERROR before the process ends.
  const std::string log = b->log();
  std::string line;
  for (const std::string& l : linesOf(log)) {
    if (l.find("Network error: ") != std::string::npos) line = l;
  }
  ASSERT_FALSE(line.empty()) << tailOf(log);
  EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
  EXPECT_NE(line.find(" with external connection w/ sourceId: 0"), std::string::npos) << line;
  // The manager hears of the node's end.
  EXPECT_TRUE(waitForText(output, "leave nodeB " + std::to_string(idB) + "\n", seconds(30))) << diagnostics();
}

}  // namespace
}  // namespace corvtest
