// A node notices through the coordination service that a registered peer is
// gone when the peer's session ends while its connection stays open and
// silent: with useZookeeperForFailureDetection the peer is cleaned up (its
// connection closed, the manager told), once for every peer that goes, so
// the watch on the running nodes is armed again after every change; without
// the setting the peer stays registered.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/NodeHarness.h"
#include "support/ZookeeperInspector.h"

namespace corvtest {
namespace {

struct DetectionCase {
  const char* name;
  bool detect;  // useZookeeperForFailureDetection in the node's record
};

void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.name; }

// One registered peer: its running-node registration and its open
// connection to the node.
struct Peer {
  std::unique_ptr<PeerIdentity> identity;
  std::unique_ptr<RawPeer> connection;
  int id = -1;
  std::string name;
};

class FailureDetectionTest : public testing::TestWithParam<DetectionCase> {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    ns = uniqueNamespace("detect");
    records.reset(new PeerIdentity("peerRecords", ns));
    records->writeNodeRecord("nodeA", std::string("useZookeeperForFailureDetection=") +
                                          (GetParam().detect ? "true" : "false") + "\n");
    node.reset(new NodeProcess("nodeA", ns, {"--managerNode", "nodeA"}));
    ASSERT_TRUE(node->waitUntilListening()) << node->log();
  }

  // A peer that registers with the node over a connection of its own.
  void join(Peer* peer, const std::string& name) {
    peer->name = name;
    peer->identity.reset(new PeerIdentity(name, ns));
    peer->id = peer->identity->id();
    peer->connection.reset(new RawPeer(node->port()));
    std::string welcome;
    ControlMessage greeting;
    ASSERT_TRUE(peer->connection->connected());
    ASSERT_TRUE(peer->connection->sendWelcome());
    ASSERT_TRUE(peer->connection->readGreeting(&welcome, &greeting));
    ASSERT_TRUE(peer->connection->sendFrame(registration(name, peer->id)));
    ASSERT_TRUE(node->waitForLog("Registered connection to node " + name)) << node->log();
    ASSERT_TRUE(node->waitForLog("[echo]=join " + name + " " + std::to_string(peer->id))) << node->log();
  }

  static std::string lostLine(const Peer& peer) {
    return "Lost node w/ nodeId: " + std::to_string(peer.id) + " (notified through zookeeper).";
  }

  // The peer's session ends; its connection stays open and says nothing.
  void expectCleanedUp(Peer* peer) {
    peer->identity.reset();
    ASSERT_TRUE(node->waitForLog(lostLine(*peer))) << node->log();
    EXPECT_TRUE(node->waitForLog("Unregistered connection to node: " + peer->name)) << node->log();
    EXPECT_TRUE(node->waitForLog("[echo]=leave " + peer->name + " " + std::to_string(peer->id))) << node->log();
    EXPECT_TRUE(peer->connection->waitForEnd()) << "the node kept the connection of " << peer->name;
    EXPECT_EQ(countOf(node->log(), lostLine(*peer)), 1) << node->log();
  }

  std::string ns;
  std::unique_ptr<PeerIdentity> records;  // holds nodeA's record
  std::unique_ptr<NodeProcess> node;
};

TEST_P(FailureDetectionTest, APeerWhoseSessionEndsIsLostOnlyWithTheSetting) {
  Peer p, q;
  ASSERT_NO_FATAL_FAILURE(join(&p, "peerP"));
  // Q's start changes the running nodes before P goes.
  ASSERT_NO_FATAL_FAILURE(join(&q, "peerQ"));

  if (GetParam().detect) {
    ASSERT_NO_FATAL_FAILURE(expectCleanedUp(&p));
    // Q is still running and stays registered.
    EXPECT_EQ(countOf(node->log(), lostLine(q)), 0) << node->log();
    EXPECT_EQ(countOf(node->log(), "Unregistered connection to node: peerQ"), 0) << node->log();
    ASSERT_NO_FATAL_FAILURE(expectCleanedUp(&q));
    EXPECT_TRUE(node->process().running());
    return;
  }

  // Without the setting the sessions end unseen: both peers are still
  // registered and each close request is answered.
  p.identity.reset();
  q.identity.reset();
  for (Peer* peer : {&p, &q}) {
    SCOPED_TRACE(peer->name);
    ASSERT_TRUE(peer->connection->sendFrame(bare(ControlMessage_Type_CloseConnectionMessage)));
    ControlMessage answer;
    ASSERT_TRUE(peer->connection->readFrame(&answer)) << node->log();
    EXPECT_EQ(answer.type(), ControlMessage_Type_CloseConnectionMessage);
    EXPECT_TRUE(node->waitForLog("[echo]=leave " + peer->name + " " + std::to_string(peer->id))) << node->log();
  }
  std::string log = node->log();
  EXPECT_EQ(countOf(log, "(notified through zookeeper)."), 0) << log;
  EXPECT_EQ(countOf(log, "Unregistered connection to node"), 0) << log;
  EXPECT_TRUE(node->process().running());
}

// The node's own running-node record deleted while its session lives: with
// the setting its peers take it for lost, so it ends; without, it runs on.
TEST_P(FailureDetectionTest, ANodeWhoseRunningRecordGoesEndsOnlyWithTheSetting) {
  ZookeeperInspector inspector(zookeeperAddress());
  ASSERT_TRUE(inspector.ok());
  const std::string id = inspector.get(ns + "/running-nodes/nodeNames/nodeA");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(inspector.remove(ns + "/running-nodes/nodeIds/" + id), ZOK);

  if (GetParam().detect) {
    ProcessResult result = node->process().wait(kWait);
    ASSERT_FALSE(result.timedOut) << node->log();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(countOf(node->log(), " ERROR "), 1) << node->log();
    EXPECT_EQ(countOf(node->log(), "The running-node record of this node (nodeId "), 1) << node->log();
    return;
  }
  // It goes on serving: a peer registers with it.
  Peer p;
  ASSERT_NO_FATAL_FAILURE(join(&p, "peerP"));
  EXPECT_TRUE(node->process().running());
  EXPECT_EQ(countOf(node->log(), " ERROR "), 0) << node->log();
}

INSTANTIATE_TEST_SUITE_P(Settings, FailureDetectionTest,
                         testing::Values(DetectionCase{"WithDetection", true}, DetectionCase{"WithoutDetection", false}),
                         [](const testing::TestParamInfo<DetectionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvtest
