// The manager's node dies (SIGKILL) while a pipeline source -> counter (a
// slice on each of two worker nodes) -> sink runs. A node started later as
// the new manager rebuilds operators, wirings, slices and the manager's
// saved state from the coordination service alone; the workers' slices run
// on throughout, and the new manager takes the old pipeline down to an
// empty deployment tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/NodeHarness.h"
#include "support/PluginLibraries.h"
#include "support/StoredText.h"
#include "support/ZookeeperInspector.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

// The count a sink in count mode last wrote (-1 before its first write).
long long sinkCount(const std::string& file) {
  std::string text = readFile(file);
  return text.empty() ? -1 : std::stoll(text);
}

// Polls until the sink's count exceeds floor; returns the count seen.
long long waitForCountAbove(const std::string& file, long long floor) {
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  long long count = sinkCount(file);
  while (count <= floor && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    count = sinkCount(file);
  }
  return count;
}

class ManagerFailoverTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    ns = uniqueNamespace("failover");
    identity.reset(new PeerIdentity("peerFailover", ns));
    inspector.reset(new ZookeeperInspector(zookeeperAddress()));
    ASSERT_TRUE(inspector->ok());
  }

  // The record of a node that hosts the scripted manager on this script,
  // writing to output.
  void writeManagerRecord(const std::string& nodeName, const std::string& script, const std::string& output) {
    std::string parameters = "script=" + work.writeFile(nodeName + "-script.txt", script) + "\noutput=" + output +
                             "\ntimeout=30000\n";
    identity->writeNodeRecord(nodeName, "managerLibrary=" + exampleLibrary("ScriptedManager") +
                                            "\nmanagerParameters=" + storedParameters(parameters) + "\n");
  }

  // The lines of a manager's output that begin with prefix.
  static std::vector<std::string> linesStarting(const std::string& output, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : linesOf(readFile(output))) {
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
  }

  std::string diagnostics() {
    std::string text = "old manager output:\n" + readFile(oldOutput) + "\nnew manager output:\n" + readFile(newOutput);
    for (NodeProcess* node : {a.get(), b.get(), c.get(), m.get()}) {
      if (node != nullptr) text += "\n" + node->name() + ":\n" + tailOf(node->log());
    }
    return text;
  }

  std::string ns;
  TempDir work{"failover"};
  std::string oldOutput = work.path() + "/old-manager.txt";
  std::string newOutput = work.path() + "/new-manager.txt";
  std::unique_ptr<PeerIdentity> identity;  // holds the manager nodes' records
  std::unique_ptr<ZookeeperInspector> inspector;
  std::unique_ptr<NodeProcess> a, b, c, m;
};

TEST_F(ManagerFailoverTest, ANewManagerRebuildsEverythingAfterACrashAndTakesThePipelineDown) {
  const std::string sinkFile = work.path() + "/sink-count.txt";
  const std::string first =
      "awaitJoin 2\n"
      "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
      " layerType=noorder slices=1 timerInterval=5000 parameters=keyCount=10,payloadSize=24,batch=5\n"
      "createOperator counter libraryPath=" + exampleLibrary("KeyCounter") +
      " layerType=noorder slices=2 routingKeyRangeSize=10\n"
      "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
      " layerType=noorder slices=1 parameters=file=" + sinkFile + ",mode=count,flushEvery=5\n"
      "await CreateOperator_SUCCESS 3\n"
      "wire source counter\nwire counter sink\nawait WireOperator_SUCCESS 2\n"
      "deploy nodeB source 0 1\ndeploy nodeB counter 0 2\ndeploy nodeC counter 1 3\ndeploy nodeC sink 0 4\n"
      "await DeployOperatorSlice_SUCCESS 4\n"
      "launch 4\nlaunch 3\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 3\n"
      "launch 1\nawait LaunchOperatorSlice_SUCCESS 4\n"
      "state pipeline-running\nsaveState\n";
  // The new manager knows the wirings before it knows any operator name
  // (the removal is refused for the wiring), finds every operator record
  // (creating one again fails, and admits its name), sees the sink's events
  // in the workers' reports, and takes the old pipeline down.
  const std::string second =
      "awaitJoin 2\n"
      "removeOperator counter\nawait RemoveOperator_FAILED\n"
      "createOperator source\ncreateOperator counter\ncreateOperator sink\nawait CreateOperator_FAILED 3\n"
      "awaitProbe 4 20\n"
      "teardown 1\nawait TeardownOperatorSlice_SUCCESS\n"
      "teardown 2\nteardown 3\nteardown 4\nawait TeardownOperatorSlice_SUCCESS 4\n"
      "remove 1\nremove 2\nremove 3\nremove 4\nawait RemoveOperatorSlice_SUCCESS 4\n"
      "unwire source counter\nunwire counter sink\nawait UnwireOperator_SUCCESS 2\n"
      "removeOperator source\nremoveOperator counter\nremoveOperator sink\nawait RemoveOperator_SUCCESS 3\n"
      "shutDownNode nodeB\nshutDownNode nodeC\nshutDown\n";
  writeManagerRecord("nodeA", first, oldOutput);
  writeManagerRecord("nodeM", second, newOutput);

  // The old manager's session ends soon after its node dies.
  NodePlacement shortSession;
  shortSession.properties = "zookeeperTimeout=3000\n";
  a.reset(new NodeProcess("nodeA", ns, {"--managerNode", "nodeA"}, freeLoopbackPort(), shortSession));
  ASSERT_TRUE(a->waitUntilListening()) << diagnostics();
  b.reset(new NodeProcess("nodeB", ns));
  c.reset(new NodeProcess("nodeC", ns));
  ASSERT_TRUE(waitForText(oldOutput, "script done", seconds(60))) << diagnostics();
  ASSERT_EQ(readFile(oldOutput).find("timeout "), std::string::npos) << diagnostics();
  ASSERT_GT(waitForCountAbove(sinkFile, 0), 0) << diagnostics();

  a->process().signal(SIGKILL);
  ProcessResult killed = a->process().wait(seconds(10));
  ASSERT_FALSE(killed.exited);
  ASSERT_EQ(killed.termSignal, SIGKILL);
  long long atCrash = sinkCount(sinkFile);
  // Until its session has expired nothing of the old manager's node is gone
  // from the coordination service; after that only what outlives it is left.
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (inspector->exists(ns + "/running-nodes/nodeNames/nodeA") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(inspector->exists(ns + "/running-nodes/nodeNames/nodeA")) << "nodeA's session did not expire";
  ASSERT_EQ(inspector->children(ns + "/operators"), (std::vector<std::string>{"counter", "sink", "source"}));
  // Without any manager the slices run on.
  long long withoutManager = waitForCountAbove(sinkFile, atCrash);
  EXPECT_GT(withoutManager, atCrash) << diagnostics();

  m.reset(new NodeProcess("nodeM", ns, {"--managerNode", "nodeM"}));
  ASSERT_TRUE(m->waitUntilListening()) << diagnostics();
  ASSERT_TRUE(waitForText(newOutput, "join nodeC ", seconds(30))) << diagnostics();
  EXPECT_GT(waitForCountAbove(sinkFile, withoutManager), withoutManager) << diagnostics();
  ASSERT_TRUE(waitForText(newOutput, "script done", seconds(90))) << diagnostics();
  std::string text = readFile(newOutput);
  EXPECT_EQ(text.find("timeout "), std::string::npos) << diagnostics();

  // Recovery skipped no wiring and no deployment.
  EXPECT_EQ(m->log().find("Skipping "), std::string::npos) << diagnostics();
  // The saved state came back.
  EXPECT_EQ(linesStarting(newOutput, "restored"), std::vector<std::string>{"restored pipeline-running"});
  // The wiring was known.
  std::vector<std::string> refused = linesStarting(newOutput, "outcome RemoveOperator_FAILED ");
  ASSERT_EQ(refused.size(), 1u) << text;
  // Every operator record was found, with its id.
  std::vector<std::string> created = linesStarting(newOutput, "outcome CreateOperator_FAILED ");
  ASSERT_EQ(created.size(), 3u) << text;
  for (const std::string& name : {"source", "counter", "sink"}) {
    EXPECT_NE(text.find("Operator " + std::string(name) + " already exists!"), std::string::npos) << name;
  }
  // Every slice was known on its node and removed there.
  struct Removed {
    std::string operatorName, slice, node;
  };
  for (const Removed& r : {Removed{"source", "sliceId: 0 - sliceUId: 1", "nodeB"},
                           Removed{"counter", "sliceId: 0 - sliceUId: 2", "nodeB"},
                           Removed{"counter", "sliceId: 1 - sliceUId: 3", "nodeC"},
                           Removed{"sink", "sliceId: 0 - sliceUId: 4", "nodeC"}}) {
    std::string removal = "Removed operator slice " + r.operatorName + " - " + r.slice + " on node: " + r.node;
    EXPECT_NE(text.find(removal), std::string::npos) << removal << "\n" << text;
  }
  EXPECT_EQ(linesStarting(newOutput, "outcome TeardownOperatorSlice_SUCCESS ").size(), 4u) << text;
  EXPECT_EQ(linesStarting(newOutput, "outcome RemoveOperatorSlice_SUCCESS ").size(), 4u) << text;
  EXPECT_EQ(linesStarting(newOutput, "outcome UnwireOperator_SUCCESS ").size(), 2u) << text;
  EXPECT_EQ(linesStarting(newOutput, "outcome RemoveOperator_SUCCESS ").size(), 3u) << text;

  // Nothing of the old pipeline is left in the coordination service.
  for (const char* folder : {"/deployment", "/operators", "/wiring", "/manager/operatorIds"}) {
    EXPECT_EQ(inspector->children(ns + folder), std::vector<std::string>{}) << folder;
  }
  for (NodeProcess* node : {b.get(), c.get(), m.get()}) {
    SCOPED_TRACE(node->name());
    ProcessResult result = node->process().wait(seconds(30));
    EXPECT_FALSE(result.timedOut) << tailOf(node->log());
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
  }
}

}  // namespace
}  // namespace corvtest
