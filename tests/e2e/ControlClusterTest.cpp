// Two node processes controlled through their manager: the first node hosts
// the scripted manager, whose script deploys, wires, launches, stops and
// removes operators on both nodes and whose output file records every
// outcome in arrival order. A pipeline source -> counter (a slice on each
// node) -> sink delivers every event once and the cluster shuts down
// cleanly; refused requests and a deployment whose library is missing report
// their _FAILED outcomes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/NodeHarness.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

class ControlClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    ns = uniqueNamespace("control");
    output = work.path() + "/output.txt";
  }

  // Starts nodeA, hosting the scripted manager on this script, and nodeB;
  // returns once the manager has seen nodeB join.
  void startCluster(const std::string& script) {
    std::string scriptPath = work.writeFile("script.txt", script);
    std::string parameters = "script=" + scriptPath + "\noutput=" + output + "\ntimeout=20000\n";
    identity.reset(new PeerIdentity("peerCtl", ns));
    identity->writeNodeRecord("nodeA", "managerLibrary=" + exampleLibrary("ScriptedManager") +
                                           "\nmanagerParameters=" + storedParameters(parameters) + "\n");
    a.reset(new NodeProcess("nodeA", ns, {"--managerNode", "nodeA"}));
    ASSERT_TRUE(a->waitUntilListening()) << tailOf(a->log());
    b.reset(new NodeProcess("nodeB", ns));
    ASSERT_TRUE(waitForText(output, "join nodeB ", seconds(20)))
        << "manager output:\n" << readFile(output) << "\nnodeA:\n" << tailOf(a->log());
  }

  // Waits for the script's end; true when it ran to its last line.
  bool scriptDone() {
    waitForText(output, "script done", seconds(90));
    std::string text = readFile(output);
    return text.find("script done") != std::string::npos && text.find("timeout ") == std::string::npos;
  }

  // The action names of the outcomes so far, in arrival order.
  std::vector<std::string> outcomeNames() {
    std::vector<std::string> names;
    for (const std::string& line : linesOf(readFile(output))) {
      if (line.compare(0, 8, "outcome ") == 0) names.push_back(line.substr(8, line.find(' ', 8) - 8));
    }
    return names;
  }

  std::vector<std::string> outcomeLines() {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(readFile(output))) {
      if (line.compare(0, 8, "outcome ") == 0) lines.push_back(line);
    }
    return lines;
  }

  void expectBothExitZero() {
    for (NodeProcess* node : {a.get(), b.get()}) {
      SCOPED_TRACE(node->name());
      ProcessResult result = node->process().wait(seconds(20));
      EXPECT_FALSE(result.timedOut) << tailOf(node->log());
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.exitStatus, 0) << result.err;
    }
  }

  std::string diagnostics() {
    return "manager output:\n" + readFile(output) + "\nnodeA:\n" + tailOf(a->log()) + "\nnodeB:\n" +
           tailOf(b->log());
  }

  std::string ns;
  TempDir work{"control"};
  std::string output;
  std::unique_ptr<PeerIdentity> identity;  // holds nodeA's record
  std::unique_ptr<NodeProcess> a, b;
};

// n copies of name.
std::vector<std::string> times(int n, const std::string& name) { return std::vector<std::string>(n, name); }

TEST_F(ControlClusterTest, PipelineOverTwoNodesDeliversEveryEventAndShutsDown) {
  const std::string sinkFile = work.path() + "/sink.txt";
  const std::string releaseFile = work.path() + "/release-{slice}.txt";
  const std::string script =
      "awaitJoin 1\n"
      "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
      " layerType=noorder slices=1 timerInterval=0 parameters=keyCount=10,payloadSize=24,count=200,batch=10\n"
      "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") +
      " layerType=noorder slices=2 routingKeyRangeSize=10 parameters=releaseFile=" + releaseFile + "\n"
      "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
      " layerType=noorder slices=1 parameters=file=" + sinkFile + ",mode=lines\n"
      "await CreateOperator_SUCCESS 3\n"
      "wire source counter\nwire counter sink\nawait WireOperator_SUCCESS 2\n"
      "deploy nodeA source 0 1\ndeploy nodeA counter 0 2\ndeploy nodeB counter 1 3\ndeploy nodeB sink 0 4\n"
      "await DeployOperatorSlice_SUCCESS 4\n"
      "launch 4\nlaunch 3\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 3\n"
      "launch 1\nawait LaunchOperatorSlice_SUCCESS 4\n"
      "awaitProbe 4 200\n"
      "teardown 1\nteardown 2\nteardown 3\nteardown 4\nawait TeardownOperatorSlice_SUCCESS 4\n"
      "remove 1\nremove 2\nremove 3\nremove 4\nawait RemoveOperatorSlice_SUCCESS 4\n"
      "unwire source counter\nunwire counter sink\nawait UnwireOperator_SUCCESS 2\n"
      "removeOperator source\nremoveOperator counter\nremoveOperator sink\nawait RemoveOperator_SUCCESS 3\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();

  std::vector<std::string> expected;
  for (auto group : {times(3, "CreateOperator_SUCCESS"), times(2, "WireOperator_SUCCESS"),
                     times(4, "DeployOperatorSlice_SUCCESS"), times(4, "LaunchOperatorSlice_SUCCESS"),
                     times(4, "TeardownOperatorSlice_SUCCESS"), times(4, "RemoveOperatorSlice_SUCCESS"),
                     times(2, "UnwireOperator_SUCCESS"), times(3, "RemoveOperator_SUCCESS")}) {
    expected.insert(expected.end(), group.begin(), group.end());
  }
  EXPECT_EQ(outcomeNames(), expected) << diagnostics();
  // Each deployment reports its own slice uid.
  std::map<std::string, int> deployed;
  for (const std::string& line : outcomeLines()) {
    if (line.find("outcome DeployOperatorSlice_SUCCESS ") == 0) ++deployed[line.substr(0, line.find(" |"))];
  }
  EXPECT_EQ(deployed, (std::map<std::string, int>{{"outcome DeployOperatorSlice_SUCCESS    1 0 0 0", 1},
                                                  {"outcome DeployOperatorSlice_SUCCESS    2 0 0 0", 1},
                                                  {"outcome DeployOperatorSlice_SUCCESS    3 0 0 0", 1},
                                                  {"outcome DeployOperatorSlice_SUCCESS    4 0 0 0", 1}}));

  // The sink got one counter output (8 bytes) per source event: each of
  // the ten keys 20 times.
  std::map<std::string, int> perKey;
  for (const std::string& line : linesOf(readFile(sinkFile))) ++perKey[line];
  std::map<std::string, int> expectedKeys;
  for (int key = 0; key < 10; ++key) expectedKeys[std::to_string(key) + " 8"] = 20;
  EXPECT_EQ(perKey, expectedKeys) << diagnostics();
  expectBothExitZero();
  // Each counter slice (its operator object is gone by now) counted the
  // five keys of its half of the key range and got every output block back.
  for (int slice : {0, 1}) {
    SCOPED_TRACE(slice);
    std::string report = readFile(work.path() + "/release-" + std::to_string(slice) + ".txt");
    long long e = -1, r = -2, s = 0, t = 0;
    ASSERT_EQ(sscanf(report.c_str(), "emitted %lld released %lld stateBuffers %lld stateReleased %lld", &e, &r, &s,
                     &t),
              4)
        << report;
    EXPECT_EQ(e, 100);
    EXPECT_EQ(e, r);
    EXPECT_EQ(s, t);
  }
}

// Two sources on nodeA feed a deterministic merge sink on nodeB: whatever
// the interleaving of their packets, the sink sees the events in timestamp
// order, the first-created source's event first at each timestamp; the
// newest event of each channel waits until "flushQueue" lets it through.
TEST_F(ControlClusterTest, DeterministicSinkMergesTwoSourcesInTimestampOrder) {
  const std::string sinkFile = work.path() + "/sink.txt";
  const std::string source = "libraryPath=" + exampleLibrary("KeyedSource") +
                             " layerType=noorder slices=1 timerInterval=0 parameters=payloadSize=24,count=100,batch=10,"
                             "keyCount=10,keyFirst=";
  const std::string script =
      "awaitJoin 1\n"
      "createOperator first " + source + "0\n"
      "createOperator second " + source + "100\n"
      "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
      " layerType=deterministic slices=1 parameters=file=" + sinkFile + ",mode=lines\n"
      "await CreateOperator_SUCCESS 3\n"
      "wire first sink\nwire second sink\nawait WireOperator_SUCCESS 2\n"
      "deploy nodeA first 0 1\ndeploy nodeA second 0 2\ndeploy nodeB sink 0 3\n"
      "await DeployOperatorSlice_SUCCESS 3\n"
      "launch 3\nawait LaunchOperatorSlice_SUCCESS\nlaunch 1\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 3\n"
      "awaitProbe 3 200\n"
      "updateSlice 3 flushQueue 1\n"
      "teardown 1\nteardown 2\nteardown 3\nawait TeardownOperatorSlice_SUCCESS 3\n"
      "shutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  expectBothExitZero();
  std::vector<std::string> expected;
  for (int n = 0; n < 100; ++n) {
    expected.push_back(std::to_string(n % 10) + " 24");
    expected.push_back(std::to_string(100 + n % 10) + " 24");
  }
  EXPECT_EQ(linesOf(readFile(sinkFile)), expected) << diagnostics();
}

TEST_F(ControlClusterTest, RefusedRequestsReportTheirFailures) {
  struct Case {
    std::string line;
    std::string outcome;  // the beginning of its outcome line
  };
  const std::vector<Case> refusals = {
      {"deploy nodeB ghost 0 7", "outcome DeployOperatorSlice_FAILED nodeB ghost "},
      {"deploy nodeA sink 0 8", "outcome DeployOperatorSlice_FAILED nodeA sink "},  // uid 8 exists
      {"deploy nodeA sink 1 9", "outcome DeployOperatorSlice_FAILED nodeA sink "},  // one slice only
      {"remove 99", "outcome RemoveOperatorSlice_FAILED    99 "},
      {"launch 99", "outcome LaunchOperatorSlice_FAILED    99 "},
      {"launch 99 CONSUME", "outcome LaunchOperatorSliceConsume_FAILED    99 "},
      {"teardown 99", "outcome TeardownOperatorSlice_FAILED    99 "},
      {"checkpoint 99", "outcome CheckpointOperatorSlice_FAILED    99 "},
      {"sync 8 99", "outcome SyncOperatorSlice_FAILED    8 99 "},
      {"wire sink ghost", "outcome WireOperator_FAILED sink ghost "},
      {"removeOperator ghost", "outcome RemoveOperator_FAILED ghost  "},
  };
  std::string script = "awaitJoin 1\ncreateOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
                       " layerType=noorder slices=1\nawait CreateOperator_SUCCESS\n"
                       "deploy nodeB sink 0 8\nawait DeployOperatorSlice_SUCCESS\n";
  for (const Case& c : refusals) script += c.line + "\n";
  // Creating an existing operator fails in the coordination service, after
  // the request has returned.
  script += "createOperator sink\nawait CreateOperator_FAILED\nremove 8\nawait RemoveOperatorSlice_SUCCESS\n"
            "removeOperator sink\nawait RemoveOperator_SUCCESS\nshutDownNode nodeB\nshutDown\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(scriptDone()) << diagnostics();

  std::vector<std::string> lines = outcomeLines();
  ASSERT_EQ(lines.size(), refusals.size() + 5) << diagnostics();
  EXPECT_EQ(lines[0].find("outcome CreateOperator_SUCCESS sink "), 0u) << lines[0];
  EXPECT_EQ(lines[1].find("outcome DeployOperatorSlice_SUCCESS    8 "), 0u) << lines[1];
  // Refusals are reported before their request returns, so in script
  // order.
  for (size_t i = 0; i < refusals.size(); ++i) {
    SCOPED_TRACE(refusals[i].line);
    EXPECT_EQ(lines[i + 2].find(refusals[i].outcome), 0u) << lines[i + 2];
  }
  EXPECT_NE(lines[2].find(" 0 7 | "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[refusals.size() + 2].find("outcome CreateOperator_FAILED sink  "), 0u);
  EXPECT_EQ(lines[refusals.size() + 3].find("outcome RemoveOperatorSlice_SUCCESS    8 "), 0u);
  EXPECT_EQ(lines[refusals.size() + 4].find("outcome RemoveOperator_SUCCESS sink "), 0u);
  expectBothExitZero();
}

TEST_F(ControlClusterTest, ADeploymentWhoseLibraryIsMissingFailsWithTheNodesText) {
  ASSERT_NO_FATAL_FAILURE(startCluster(
      "awaitJoin 1\n"
      "createOperator broken libraryPath=" + work.path() + "/libMissing.so layerType=noorder slices=1\n"
      "await CreateOperator_SUCCESS\n"
      "deploy nodeB broken 0 5\nawait DeployOperatorSlice_FAILED\n"
      "shutDownNode nodeB\nshutDown\n"));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  std::vector<std::string> lines = outcomeLines();
  ASSERT_EQ(lines.size(), 2u) << diagnostics();
  const std::string& failed = lines[1];
  EXPECT_EQ(failed.find("outcome DeployOperatorSlice_FAILED nodeB broken "), 0u) << failed;
  EXPECT_NE(failed.find(" 0 5 | "), std::string::npos) << failed;
  for (const std::string& part : {std::string("Failed to deploy operator slice "), std::string("sliceUId: 5"),
                                  std::string("on node: nodeB"), std::string("Reason: Error while loading operator: "),
                                  work.path() + "/libMissing.so"}) {
    EXPECT_NE(failed.find(part), std::string::npos) << part << " in " << failed;
  }
  expectBothExitZero();
}

// A node started with managerNode naming itself takes the manager role
// over: the first manager goes, the other nodes follow, and the new manager's
// control API starts from the records in the coordination service. It knows
// the deployed slice (and can remove it) but not the operator names, which
// it must create again (answered FAILED, since the record exists) before it
// can remove the operator.
TEST_F(ControlClusterTest, ANewManagerNodeRebuildsTheRecordsFromTheCoordinationService) {
  const std::string first = "awaitJoin 1\ncreateOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
                            " layerType=noorder slices=1\nawait CreateOperator_SUCCESS\n"
                            "deploy nodeB sink 0 4\nawait DeployOperatorSlice_SUCCESS\n";
  ASSERT_NO_FATAL_FAILURE(startCluster(first));
  ASSERT_TRUE(scriptDone()) << diagnostics();

  const std::string takeover = work.path() + "/takeover.txt";
  const std::string second =
      "awaitJoin 2\nremoveOperator sink\nawait RemoveOperator_FAILED\n"
      "remove 4\nawait RemoveOperatorSlice_SUCCESS\n"
      "createOperator sink\nawait CreateOperator_FAILED\nremoveOperator sink\nawait RemoveOperator_SUCCESS\n"
      "shutDownNode nodeA\nshutDownNode nodeB\nshutDown\n";
  std::string parameters =
      "script=" + work.writeFile("takeover-script.txt", second) + "\noutput=" + takeover + "\ntimeout=20000\n";
  identity->writeNodeRecord("nodeC", "managerLibrary=" + exampleLibrary("ScriptedManager") +
                                         "\nmanagerParameters=" + storedParameters(parameters) + "\n");
  NodeProcess c("nodeC", ns, {"--managerNode", "nodeC"});
  ASSERT_TRUE(c.waitUntilListening()) << tailOf(c.log());
  waitForText(takeover, "script done", seconds(90));
  std::string text = readFile(takeover);
  EXPECT_NE(text.find("script done"), std::string::npos) << text << "\nnodeC:\n" << tailOf(c.log());
  EXPECT_EQ(text.find("timeout "), std::string::npos) << text;
  EXPECT_NE(text.find("outcome RemoveOperator_FAILED sink"), std::string::npos) << text;
  EXPECT_NE(text.find("outcome RemoveOperatorSlice_SUCCESS    4 "), std::string::npos) << text;
  EXPECT_NE(text.find("Removed operator slice sink - sliceId: 0 - sliceUId: 4 on node: nodeB"), std::string::npos)
      << text;
  EXPECT_NE(text.find("outcome RemoveOperator_SUCCESS sink"), std::string::npos) << text;
  // The first manager went when the role moved.
  EXPECT_TRUE(waitForText(output, "script done", seconds(1)));
  expectBothExitZero();
  ProcessResult result = c.process().wait(seconds(20));
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << tailOf(c.log());
}

}  // namespace
}  // namespace corvtest
