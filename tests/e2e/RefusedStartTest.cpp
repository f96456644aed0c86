// A start that is refused changes nothing in a running cluster: a second
// start of a running node's name, a manager's node whose record holds a bad
// setting and a manager start naming a node that does not run each end with
// one clear ERROR and status 1, every coordination record of the namespace is
// byte for byte, version for version what it was, and afterwards a new
// worker joins and a pipeline runs across it and the live node (which it
// reaches through the live node's record).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"
#include "support/ZookeeperInspector.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

struct RefusedStart {
  const char* name;
  std::string nodeName;
  std::vector<std::string> args;
  std::string recordAhead;  // the refused node's record, written before it starts; none when empty
  std::string error;        // part of its first ERROR line
};

std::ostream& operator<<(std::ostream& out, const RefusedStart& c) { return out << c.name; }

// Waits for node to end by itself with status 1, its first ERROR line
// holding error, never through a crash and never accepting connections.
void expectRefused(NodeProcess& node, const std::string& error) {
  ProcessResult result = node.process().wait(seconds(30));
  ASSERT_FALSE(result.timedOut) << node.log();
  ASSERT_TRUE(result.exited) << "killed by signal " << result.termSignal << "\n" << result.err;
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  std::vector<std::string> errors;
  for (const std::string& line : linesOf(node.log())) {
    if (line.find(" ERROR ") != std::string::npos) errors.push_back(line);
  }
  ASSERT_FALSE(errors.empty()) << node.log();
  EXPECT_NE(errors.front().find(error), std::string::npos) << node.log();
  EXPECT_EQ(result.err.find("Caught signal"), std::string::npos) << result.err;
  EXPECT_EQ(countOf(node.log(), "ready to accept connections"), 0) << node.log();
}

class RefusedStartTest : public ScriptedCluster, public testing::WithParamInterface<RefusedStart> {};

TEST_P(RefusedStartTest, LeavesEveryRecordAsItWasAndTheClusterWorking) {
  const RefusedStart& c = GetParam();
  const std::string sinkFile = work.path() + "/sink.txt";
  // The source runs on the worker that joins after the refusal and sends to
  // the sink on the live nodeB: it connects to nodeB by nodeB's record.
  const std::string script =
      "awaitJoin 1\n" + sourceToSinkScript(sinkFile) +
      "awaitJoin 2\n"
      "deploy nodeC source 0 1\ndeploy nodeB sink 0 2\nawait DeployOperatorSlice_SUCCESS 2\n"
      "launch 2\nawait LaunchOperatorSlice_SUCCESS\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 2\n"
      "awaitProbe 2 100\n"
      "teardown 1\nteardown 2\nawait TeardownOperatorSlice_SUCCESS 2\n"
      "remove 1\nremove 2\nawait RemoveOperatorSlice_SUCCESS 2\n"
      "unwire source sink\nawait UnwireOperator_SUCCESS\n"
      "shutDownNode nodeB\nshutDownNode nodeC\nshutDown\n";
  scriptWaitMillis = 60000;
  ASSERT_NO_FATAL_FAILURE(startCluster(script));
  ASSERT_TRUE(waitForText(output, "outcome WireOperator_SUCCESS", seconds(30))) << diagnostics();
  if (!c.recordAhead.empty()) identity->writeNodeRecord(c.nodeName, c.recordAhead);

  ZookeeperInspector inspector(zookeeperAddress());
  ASSERT_TRUE(inspector.ok());
  const std::map<std::string, std::string> before = inspector.snapshot(ns);
  ASSERT_EQ(before.at(ns + "/manager").substr(before.at(ns + "/manager").rfind(": ") + 2), "nodeA");

  NodeProcess refused(c.nodeName, ns, c.args);
  ASSERT_NO_FATAL_FAILURE(expectRefused(refused, c.error));

  EXPECT_EQ(inspector.snapshot(ns), before);

  // A new worker can join, and the live node takes a deploy and events sent
  // to it through its record.
  std::unique_ptr<NodeProcess> worker(new NodeProcess("nodeC", ns));
  ASSERT_TRUE(scriptDone()) << diagnostics() << "\nnodeC:\n" << tailOf(worker->log());
  EXPECT_EQ(countOf(readFile(output), "outcome DeployOperatorSlice_SUCCESS"), 2) << diagnostics();
  expectExitZero({a.get(), b.get(), worker.get()});
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RefusedStartTest,
    testing::Values(
        RefusedStart{"SecondStartOfARunningWorker", "nodeB", {}, "", "Node nodeB is already running in namespace "},
        RefusedStart{"SecondStartOfTheManagersNode",
                     "nodeA",
                     {"--managerNode", "nodeA"},
                     "",
                     "Node nodeA is already running in namespace "},
        RefusedStart{"ManagerStartWithABadSettingInItsRecord",
                     "nodeM",
                     {"--managerNode", "nodeM"},
                     "priorities=abc\n",
                     "Invalid value \"abc\" for setting priorities: expected an integer from 1 to 1024"},
        RefusedStart{"ManagerStartNamingANodeThatDoesNotRun",
                     "nodeD",
                     {"--managerNode", "ghost"},
                     "",
                     "The node named by managerNode is not running: ghost"}),
    [](const testing::TestParamInfo<RefusedStart>& info) { return std::string(info.param.name); });

class FailedManagerStartTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    ns = uniqueNamespace("failedmanager");
  }
  std::string ns;
};

// A manager start that fails only after it has written the manager record
// (its library does not load) puts the record back: the running manager's
// node takes the role again and a new worker still joins.
TEST_F(FailedManagerStartTest, PutsTheManagerRecordBackSoNewWorkersStillJoin) {
  NodeProcess a("nodeA", ns, {"--managerNode", "nodeA"});
  ASSERT_TRUE(a.waitUntilListening()) << a.log();
  NodeProcess b("nodeB", ns);
  ASSERT_TRUE(a.waitForLog("Registered connection to node nodeB")) << a.log();

  NodeProcess failing("nodeL", ns, {"--managerNode", "nodeL", "--managerLibrary", "/nonexistent/libNoManager.so"});
  ASSERT_NO_FATAL_FAILURE(expectRefused(failing, "Error while loading manager: /nonexistent/libNoManager.so"));
  EXPECT_EQ(countOf(failing.log(), "Set manager node back to: nodeA"), 1) << failing.log();
  ZookeeperInspector inspector(zookeeperAddress());
  ASSERT_TRUE(inspector.ok());
  EXPECT_EQ(inspector.get(ns + "/manager"), "nodeA");

  NodeProcess c("nodeC", ns);
  ASSERT_TRUE(c.waitForLog("ready to accept connections", seconds(30))) << c.log() << c.process().stderrText();
  EXPECT_TRUE(a.waitForLog("Registered connection to node nodeC", seconds(30))) << a.log();
}

}  // namespace
}  // namespace corvtest
