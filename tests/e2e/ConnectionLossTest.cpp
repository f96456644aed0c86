// What a node does when its connection to the coordination service goes and
// comes back within the same session.
//
// The manager record is changed to name a node that is not running yet, so
// that every node's manager watch fires and its handler waits for that
// node's running record. While it waits, the coordination server is frozen
// (SIGSTOP) until the nodes give the connection up, well short of the
// session time-out: the handler's read fails, and with it the read that
// would have armed the watch again. Once the server goes on and the new
// manager's node registers, the worker still follows the new manager: the
// spent watch is handled again when the connection is back, and no session
// expired on the way.
#include <chrono>
#include <memory>
#include <string>

#include "e2e/NodeHarness.h"
#include "e2e/PrivateZookeeper.h"
#include "support/PluginLibraries.h"
#include "support/ZookeeperInspector.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

// Long enough that the connection is given up (after two thirds of it)
// well before the server would end the session.
const int kSessionMillis = 6000;

class ConnectionLossTest : public testing::Test {
 protected:
  void SetUp() override {
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    server.reset(new PrivateZookeeper("127.0.0.1", kSessionMillis));
    ASSERT_FALSE(server->address().empty()) << server->startOutput();
    ns = uniqueNamespace("connloss");
    placement.zookeeper = server->address();
    // The handler waits for the new manager's running record across the
    // freeze.
    placement.properties = "zookeeperTimeout=" + std::to_string(kSessionMillis) + "\nzookeeperRetryTimeout=10\n";
    a.reset(new NodeProcess("nodeA", ns, {"--managerNode", "nodeA"}, freeLoopbackPort(), placement));
    ASSERT_TRUE(a->waitUntilListening()) << a->log();
    b.reset(new NodeProcess("nodeB", ns, {}, freeLoopbackPort(), placement));
    ASSERT_TRUE(a->waitForLog("[echo]=join nodeB")) << a->log() << b->log();
  }

  void TearDown() override {
    b.reset();
    a.reset();
    server.reset();
  }

  std::unique_ptr<PrivateZookeeper> server;
  std::string ns;
  NodePlacement placement;
  std::unique_ptr<NodeProcess> a, b;
};

TEST_F(ConnectionLossTest, WorkerFollowsAManagerChangeWhoseHandlingTheConnectionLossCut) {
  {
    ZookeeperInspector inspector(server->address());
    ASSERT_TRUE(inspector.ok());
    ASSERT_EQ(inspector.set(ns + "/manager", "nodeOther"), ZOK);
  }
  ASSERT_TRUE(b->waitForLog("Could not retrieve nodeId for nodeName: " + ns + "/running-nodes/nodeNames/nodeOther"))
      << b->log();

  ASSERT_TRUE(server->freeze());
  const std::string cut = "Not handling zookeeper event for path: " + ns + "/manager - the connection was lost";
  const bool lost = b->waitForLog(cut, seconds(15));
  ASSERT_TRUE(server->resume());
  ASSERT_TRUE(lost) << b->log();

  PeerIdentity other("nodeOther", ns, server->address());
  EXPECT_TRUE(b->waitForLog("Current/new manager is hosted on node nodeOther", seconds(20))) << b->log();
  EXPECT_TRUE(b->waitForLog("Handling zookeeper event for path: " + ns + "/manager again")) << b->log();
  // The session went on: it was the replayed watch, not an expiry's
  // re-reading, that found the change.
  EXPECT_EQ(countOf(b->log(), "of this node expired"), 0) << b->log();
  EXPECT_EQ(countOf(b->log(), " ERROR "), 0) << b->log();
  EXPECT_TRUE(b->process().running());
}

}  // namespace
}  // namespace corvtest
