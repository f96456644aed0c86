// What a node does when its coordination session expires.
//
// The coordination server frozen (SIGSTOP) past the session time-out while a
// pipeline runs (source, counter and the manager's node with the sink on
// three nodes): once it goes on, every node opens a new session and
// re-creates its running-node records under its old id, saying so at WARN;
// the counts are exact by key and checksum, and afterwards the manager's
// requests through the coordination service succeed and a new node joins.
// (A node's reconnect may reach the resumed server before it ends the
// session, which then goes on; the freeze is repeated for such a node.)
//
// A single node frozen past its session: it re-registers under its name and
// id when nothing took them meanwhile; when another process registered its
// running-node name, or another node took the manager role it held, it ends
// with one ERROR naming the expired session and status 1.
//
// A node whose link to the coordination service goes down past its session
// while it is still starting (waiting for the manager's node to run): the
// expiry is not handled on the half-built node; the start fails on the
// expired session and the node ends with status 1.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/CuttableProxy.h"
#include "e2e/JobCluster.h"
#include "e2e/NodeHarness.h"
#include "e2e/PrivateZookeeper.h"
#include "e2e/ScriptedCluster.h"
#include "support/PluginLibraries.h"
#include "support/ZookeeperInspector.h"

namespace corvtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const int kSessionMillis = 2000;
const char kShortSession[] = "zookeeperTimeout=2000\n";

// A session id as the node names it.
std::string sessionText(int64_t id) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(id));
  return text;
}

std::string recreatedLine(const std::string& ns, const std::string& record) { return "Re-created " + ns + record; }

class CoordinationServerFrozenTest : public ScriptedCluster {
 protected:
  void SetUp() override {
    ScriptedCluster::SetUp();
    if (IsSkipped()) return;
    if (programPath("corvalinthus-record").empty()) GTEST_SKIP() << "corvalinthus-record not built";
    server.reset(new PrivateZookeeper());
    ASSERT_FALSE(server->address().empty()) << server->startOutput();
    zookeeper = server->address();
    nodeProperties = kShortSession;
    // The identity's session expires with the others: no record may hang
    // on it.
    persistentRecords = true;
    // The script waits across every freeze round.
    scriptWaitMillis = 180000;
  }

  void TearDown() override {
    source.reset();
    joiner.reset();
    a.reset();
    b.reset();
  }

  std::string script() const {
    CounterPipeline pipeline = checksummedPipeline(work.path() + "/checkpoints", sinkFile, kKeys, kEvents);
    std::string s = "awaitJoin 1\nawaitJoin 2\n" + pipeline.script();
    s += "deploy nodeA sink 0 3\ndeploy nodeB counter 0 2\ndeploy nodeS source 0 1\n"
         "await DeployOperatorSlice_SUCCESS 3\n"
         "launch 3\nlaunch 2\nawait LaunchOperatorSlice_SUCCESS 2\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 3\n";
    // After the freeze: a node joins, and an operator is registered in the
    // coordination service and deployed on it.
    s += "awaitJoin 3\ncreateOperator extra libraryPath=" + exampleLibrary("RecordingSink") +
         " layerType=noorder slices=1 parameters=file=" + work.path() + "/extra.txt,mode=lines\n"
         "await CreateOperator_SUCCESS 4\ndeploy nodeJoiner extra 0 4\nawait DeployOperatorSlice_SUCCESS 4\n";
    return s;
  }

  static constexpr int kKeys = 10;
  static constexpr int kEvents = 16000;  // more than the first freeze lasts
  static constexpr int kMaxFreezes = 3;
  std::unique_ptr<PrivateZookeeper> server;
  std::string sinkFile = work.path() + "/sink.txt";
  std::unique_ptr<NodeProcess> source, joiner;
};

TEST_F(CoordinationServerFrozenTest, EveryNodeReRegistersAndThePipelineStaysExact) {
  ASSERT_NO_FATAL_FAILURE(startCluster(script()));
  source.reset(new NodeProcess("nodeS", ns, {}, freeLoopbackPort(), placement()));
  ASSERT_TRUE(waitUntil([&] { return countOf(readFile(sinkFile), "\n") >= 300; }, seconds(30))) << diagnostics();

  NodeProcess* nodes[] = {a.get(), b.get(), source.get()};
  // The server ends a session that it has not heard from for its time-out
  // once it runs again, unless the node's reconnect happens to reach it
  // first (the session then goes on, as after a short outage). The freeze
  // is repeated, a few times at most, until every node has seen its
  // session end.
  long sentDuringFreeze = 0;
  std::set<std::string> reRegistered;
  auto reCreations = [&](NodeProcess* node) {
    return countOf(node->log(), recreatedLine(ns, "/running-nodes/nodeNames/" + node->name()));
  };
  for (int round = 0; round < kMaxFreezes && reRegistered.size() < 3; ++round) {
    std::map<std::string, int> seen;
    for (NodeProcess* node : nodes) seen[node->name()] = reCreations(node);
    ASSERT_TRUE(server->freeze());
    // Held well past every session's time-out.
    std::this_thread::sleep_for(milliseconds(3 * kSessionMillis));
    if (round == 0) sentDuringFreeze = eventsSentBy(readFile(output), 1);
    ASSERT_TRUE(server->resume());
    for (NodeProcess* node : nodes) {
      if (reRegistered.count(node->name()) != 0) continue;
      if (waitUntil([&] { return reCreations(node) > seen[node->name()]; }, milliseconds(4 * kSessionMillis))) {
        reRegistered.insert(node->name());
      }
    }
  }
  for (NodeProcess* node : nodes) {
    SCOPED_TRACE(node->name());
    EXPECT_EQ(reRegistered.count(node->name()), 1u) << tailOf(node->log());
    EXPECT_TRUE(node->waitForLog(recreatedLine(ns, "/running-nodes/nodeIds/"))) << tailOf(node->log());
    EXPECT_TRUE(node->process().running());
    EXPECT_EQ(countOf(node->log(), " ERROR "), 0) << tailOf(node->log());
  }
  EXPECT_LT(sentDuringFreeze, kEvents) << "the source had ended before the server went on";

  KeyedTally tally(kEvents, kKeys);
  EXPECT_TRUE(waitUntil(
      [&] {
        tally.read(readFile(sinkFile));
        return tally.exact();
      },
      seconds(60)))
      << tally.wrongKeys() << "\n" << diagnostics();
  for (const std::string& problem : tally.problems()) ADD_FAILURE() << problem;

  joiner.reset(new NodeProcess("nodeJoiner", ns, {}, freeLoopbackPort(), placement()));
  EXPECT_TRUE(waitForCount(output, "outcome DeployOperatorSlice_SUCCESS", 4, seconds(40))) << diagnostics();
  EXPECT_EQ(countOf(readFile(output), "outcome CreateOperator_SUCCESS"), 4) << diagnostics();
}

// What happens while a node is frozen past its session.
enum Meanwhile {
  NOTHING,        // nothing: the node re-registers as it was
  NAME_TAKEN,     // another process registers the node's running-node name
  MANAGER_TAKEN,  // another node takes the manager role of the frozen node
};

struct FrozenNodeCase {
  const char* name;
  const char* frozen;  // "nodeA" (the manager's node) or "nodeB"
  Meanwhile meanwhile;
};

void PrintTo(const FrozenNodeCase& c, std::ostream* os) { *os << c.name; }

class FrozenNodeTest : public testing::TestWithParam<FrozenNodeCase> {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    ns = uniqueNamespace("expiry");
    NodePlacement placement;
    placement.properties = kShortSession;
    a.reset(new NodeProcess("nodeA", ns, {"--managerNode", "nodeA"}, freeLoopbackPort(), placement));
    ASSERT_TRUE(a->waitUntilListening()) << a->log();
    b.reset(new NodeProcess("nodeB", ns, {}, freeLoopbackPort(), placement));
    ASSERT_TRUE(a->waitForLog("[echo]=join nodeB")) << a->log() << b->log();
  }

  std::string ns;
  std::unique_ptr<NodeProcess> a, b;
};

TEST_P(FrozenNodeTest, ReRegistersOrEndsNamingTheExpiredSession) {
  const FrozenNodeCase& param = GetParam();
  NodeProcess* frozen = std::string(param.frozen) == "nodeA" ? a.get() : b.get();
  const std::string namePath = ns + "/running-nodes/nodeNames/" + frozen->name();
  ZookeeperInspector inspector(zookeeperAddress());
  ASSERT_TRUE(inspector.ok());
  const int64_t owner = inspector.owner(namePath);
  ASSERT_GT(owner, 0);
  const std::string session = sessionText(owner);
  const std::string id = inspector.get(namePath);

  ASSERT_TRUE(freezeProcess(frozen->process()));
  // Frozen until the server has ended its session.
  bool expired = waitUntil([&] { return !inspector.exists(namePath); }, seconds(20));
  std::unique_ptr<PeerIdentity> other;
  if (expired && param.meanwhile == NAME_TAKEN) other.reset(new PeerIdentity(frozen->name(), ns));
  if (expired && param.meanwhile == MANAGER_TAKEN) {
    other.reset(new PeerIdentity("nodeOther", ns));
    other->setManagerNode("nodeOther");
  }
  frozen->process().signal(SIGCONT);
  ASSERT_TRUE(expired) << "the session of " << frozen->name() << " did not expire";

  if (param.meanwhile == NOTHING) {
    EXPECT_TRUE(frozen->waitForLog(recreatedLine(ns, "/running-nodes/nodeNames/" + frozen->name()), seconds(20)))
        << frozen->log();
    EXPECT_TRUE(frozen->waitForLog(recreatedLine(ns, "/running-nodes/nodeIds/" + id), seconds(5))) << frozen->log();
    // Its name and id again, in a session of its own.
    EXPECT_EQ(inspector.get(namePath), id);
    const int64_t fresh = inspector.owner(namePath);
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, owner);
    EXPECT_TRUE(frozen->process().running());
    EXPECT_EQ(countOf(frozen->log(), " ERROR "), 0) << frozen->log();
    // The cluster goes on: a new node joins the manager's node.
    NodePlacement placement;
    placement.properties = kShortSession;
    NodeProcess c("nodeC", ns, {}, freeLoopbackPort(), placement);
    EXPECT_TRUE(a->waitForLog("[echo]=join nodeC", seconds(20))) << a->log() << c.log();
    return;
  }

  ProcessResult result = frozen->process().wait(seconds(30));
  ASSERT_FALSE(result.timedOut) << "the node runs on: " << frozen->log();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 1);
  const std::string log = frozen->log();
  EXPECT_EQ(countOf(log, " ERROR "), 1) << log;
  const size_t error = log.find(" ERROR ");
  ASSERT_NE(error, std::string::npos) << log;
  const std::string line = log.substr(error, log.find('\n', error) - error);
  EXPECT_NE(line.find("Coordination session " + session + " of this node expired"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrozenNodeTest,
    testing::Values(FrozenNodeCase{"WorkerReRegisters", "nodeB", NOTHING},
                    FrozenNodeCase{"ManagerNodeReRegisters", "nodeA", NOTHING},
                    FrozenNodeCase{"WorkerWhoseNameWasTaken", "nodeB", NAME_TAKEN},
                    FrozenNodeCase{"ManagerNodeWhoseRoleWasTaken", "nodeA", MANAGER_TAKEN}),
    [](const testing::TestParamInfo<FrozenNodeCase>& info) { return std::string(info.param.name); });

// The shortest session the test server grants: it ends well inside the
// second a starting node waits between two reads of a missing record.
const char kShortestSession[] = "zookeeperTimeout=400\n";

TEST(StartUpStallTest, AnExpiryDuringStartUpIsNotHandledOnTheHalfBuiltNode) {
  if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
  if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
  if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
  const std::string ns = uniqueNamespace("stall");
  // The manager record names a node that does not run: the start waits
  // for it, one read a second.
  PeerIdentity writer("nodeWriter", ns);
  writer.setManagerNode("nodeGone");
  CuttableProxy link(zookeeperAddress());
  ASSERT_FALSE(link.address().empty());
  NodePlacement placement;
  placement.zookeeper = link.address();
  placement.properties = std::string(kShortestSession) + "zookeeperRetryTimeout=60\n";
  NodeProcess starting("nodeW", ns, {}, freeLoopbackPort(), placement);
  ASSERT_TRUE(starting.waitForLog("Could not retrieve nodeId for nodeName: " + ns + "/running-nodes/nodeNames/nodeGone"))
      << starting.log();

  // The link goes down while the start waits, until the server has ended
  // the session; the node then hears of the expiry before its next read.
  ZookeeperInspector inspector(zookeeperAddress());
  ASSERT_TRUE(inspector.ok());
  const std::string namePath = ns + "/running-nodes/nodeNames/nodeW";
  link.cut();
  const bool expired = waitUntil([&] { return !inspector.exists(namePath); }, seconds(20));
  link.restore();
  ASSERT_TRUE(expired) << "the session of nodeW did not expire";

  // Its start fails on the expired session; nothing handled the expiry
  // meanwhile (no new session, no records re-created for a node that was
  // never up).
  ProcessResult result = starting.process().wait(seconds(30));
  ASSERT_FALSE(result.timedOut) << "the node runs on: " << starting.log();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 1);
  const std::string log = starting.log();
  EXPECT_EQ(countOf(log, "of this node expired"), 0) << log;
  EXPECT_EQ(countOf(log, "Re-created "), 0) << log;
  EXPECT_NE(log.find(" ERROR "), std::string::npos) << log;
  EXPECT_FALSE(inspector.exists(namePath));
}

}  // namespace
}  // namespace corvtest
