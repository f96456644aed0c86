// Node processes with a cluster secret (clusterSecretFile in node.properties)
// against the test ZooKeeper server: a node with the same secret registers
// with the manager's node; one with another secret or none is refused, and
// both sides say why; the refused node keeps trying to reach the manager's
// node with a growing delay. The secret itself is never logged. A key file
// that group or others can read, or that cannot be read, stops the node at
// start with an ERROR naming the setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/NodeHarness.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

const char kKey[] = "k3y-of-the-cluster-4f1e9a";

class ClusterSecretNodeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    ns = uniqueNamespace("secret");
  }

  // A key file of this content and mode; returns its path.
  std::string keyFile(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string path = keys.writeFile(name, content);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  static NodePlacement withSecret(const std::string& path) {
    NodePlacement placement;
    if (!path.empty()) placement.properties = "clusterSecretFile=" + path + "\n";
    return placement;
  }

  std::string ns;
  TempDir keys{"keys"};
};

TEST_F(ClusterSecretNodeTest, OnlyANodeWithTheSameSecretRegistersAndBothSidesLogARefusal) {
  NodeProcess manager("nodeM", ns, {"--managerNode", "nodeM"}, freeLoopbackPort(),
                      withSecret(keyFile("key", std::string(kKey) + "\n")));
  ASSERT_TRUE(manager.waitUntilListening()) << manager.log();
  EXPECT_EQ(countOf(manager.log(), "Peers register only by proving the cluster secret of clusterSecretFile"), 1);

  struct Case {
    const char* name;
    std::string keyPath;      // empty: no clusterSecretFile
    std::string managerLine;  // the manager's node's refusal; empty: registers
    std::string joinerLine;   // the joining node's
  };
  const std::vector<Case> cases = {
      // The same key, written without the line break.
      {"SameSecret", keyFile("same", kKey), "", ""},
      {"AnotherSecret", keyFile("other", "another key"),
       "its proof of the cluster secret does not match (another clusterSecretFile?)",
       "closed the connection before it proved the cluster secret - it refused this node's registration (another "
       "clusterSecretFile, or none?)"},
      {"NoSecret", "", "it does not prove the cluster secret (this node has clusterSecretFile set)",
       "it asks for the cluster secret, and this node has no clusterSecretFile"},
  };
  std::vector<std::unique_ptr<NodeProcess>> joiners;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("joiner") + c.name;
    joiners.emplace_back(new NodeProcess(name, ns, {}, freeLoopbackPort(), withSecret(c.keyPath)));
    NodeProcess& joiner = *joiners.back();
    ASSERT_TRUE(joiner.waitUntilListening()) << joiner.log();
    if (c.managerLine.empty()) {
      EXPECT_TRUE(joiner.waitForLog("Registered connection to node nodeM")) << joiner.log();
      EXPECT_TRUE(manager.waitForLog("Registered connection to node " + name)) << manager.log();
      continue;
    }
    RegisterNodeMessage joinerId, managerId;
    ASSERT_TRUE(greetingOf(joiner.port(), &joinerId));
    ASSERT_TRUE(greetingOf(manager.port(), &managerId));
    EXPECT_TRUE(manager.waitForLog("Not accepting registration of node " + name +
                                   " w/ nodeId: " + std::to_string(joinerId.nodeid()) + " - " + c.managerLine))
        << manager.log();
    EXPECT_TRUE(joiner.waitForLog(
        (c.keyPath.empty() ? "Not accepting registration of node nodeM w/ nodeId: " : "Node nodeM w/ nodeId: ") +
        std::to_string(managerId.nodeid()) + " " + (c.keyPath.empty() ? "- " : "") + c.joinerLine))
        << joiner.log();
    // The manager's node is tried again, one second later, then two.
    EXPECT_TRUE(joiner.waitForLog(
        "The connection to the manager's node nodeM did not register - connecting again in 2 s", seconds(15)))
        << joiner.log();
    EXPECT_EQ(countOf(joiner.log(), "Registered connection to node nodeM"), 0) << joiner.log();
    EXPECT_EQ(countOf(manager.log(), "Registered connection to node " + name), 0) << manager.log();
  }
  for (NodeProcess* node : std::vector<NodeProcess*>{&manager, joiners[0].get(), joiners[1].get(), joiners[2].get()}) {
    SCOPED_TRACE(node->name());
    EXPECT_EQ(countOf(node->log(), kKey), 0);
    EXPECT_TRUE(node->process().running());
  }
}

TEST_F(ClusterSecretNodeTest, AKeyFileOthersCanReadOrThatCannotBeReadStopsTheNodeAtStart) {
  struct Case {
    const char* name;
    std::string path;
    std::string refusal;  // after "Setting clusterSecretFile: <path>"
  };
  const std::vector<Case> cases = {
      {"GroupReadable", keyFile("shared", kKey, 0640),
       " can be read by group or others (mode 0640) - it must be readable by its owner only"},
      {"Missing", keys.path() + "/missing", " cannot be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeProcess node(std::string("node") + c.name, ns, {"--managerNode", std::string("node") + c.name},
                     freeLoopbackPort(), withSecret(c.path));
    ProcessResult result = node.process().wait(seconds(30));
    ASSERT_FALSE(result.timedOut) << node.log();
    EXPECT_EQ(result.exitStatus, 1);
    const std::string text = "Setting clusterSecretFile: " + c.path + c.refusal;
    EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
    EXPECT_TRUE(node.waitForLog(text)) << node.log();
    const std::string log = node.log();
    size_t at = log.find(text);
    if (at != std::string::npos) {
      size_t lineStart = log.rfind('\n', at) + 1;
      EXPECT_NE(log.substr(lineStart, at - lineStart).find("ERROR"), std::string::npos) << log.substr(lineStart);
    }
    EXPECT_EQ(countOf(node.log(), "ready to accept connections"), 0) << node.log();
  }
}

}  // namespace
}  // namespace corvtest
