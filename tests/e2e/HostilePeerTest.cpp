// Peers that do not play by the protocol, against a real node process over
// real sockets: a frame longer than a connection may send is refused from
// its length alone (the connection is closed while the body has not been
// sent, so nothing of it was ever allocated); a connection that does not
// register in time is closed; and registrations that fail the peer check
// are decided by one read, so they never hold the node's I/O threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/NodeHarness.h"

namespace corvtest {
namespace {

// A frame header announcing length body bytes, without the body.
std::string headerOnly(int32_t length) {
  std::string bytes(4, '\0');
  memcpy(&bytes[0], &length, 4);
  return bytes;
}

class HostilePeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    ns = uniqueNamespace("hostile");
    identity.reset(new PeerIdentity("peerH", ns));
  }

  // The node, hosting the manager, with these lines in its record.
  void startNode(const std::string& record) {
    if (!record.empty()) identity->writeNodeRecord("nodeH", record);
    node.reset(new NodeProcess("nodeH", ns, {"--managerNode", "nodeH"}));
    ASSERT_TRUE(node->waitUntilListening()) << node->log();
  }

  // Welcome exchanged and, with registered, the identity's registration
  // accepted.
  bool greet(RawPeer& raw, bool registered) {
    std::string welcome;
    ControlMessage greeting;
    if (!raw.connected() || !raw.sendWelcome() || !raw.readGreeting(&welcome, &greeting)) return false;
    if (!registered) return true;
    int before = countOf(node->log(), "Registered connection to node peerH");
    if (!raw.sendFrame(registration(identity->name(), identity->id()))) return false;
    return logged("Registered connection to node peerH", before + 1);
  }

  // Waits until the node's log holds text n times (lines follow the closing
  // of a connection, which the peer may see first).
  bool logged(const std::string& text, int n) {
    for (int i = 0; i < 100 && countOf(node->log(), text) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return countOf(node->log(), text) == n;
  }

  // Shuts the node down through a registered raw peer; it must exit 0.
  void shutDownThrough(RawPeer& raw) {
    ControlMessage answer;
    ASSERT_TRUE(raw.sendFrame(bare(ControlMessage_Type_ShutDownNodeMessage)));
    ASSERT_TRUE(raw.readFrame(&answer)) << node->log();
    EXPECT_EQ(answer.type(), ControlMessage_Type_CloseConnectionMessage);
    ASSERT_TRUE(raw.sendFrame(bare(ControlMessage_Type_CloseConnectionMessage)));
    ProcessResult result = node->process().wait(kWait);
    ASSERT_FALSE(result.timedOut) << node->log();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
  }

  std::string ns;
  std::unique_ptr<PeerIdentity> identity;
  std::unique_ptr<NodeProcess> node;
};

TEST_F(HostilePeerTest, AFrameOverTheConnectionsLimitIsRefusedBeforeItsBodyArrives) {
  ASSERT_NO_FATAL_FAILURE(startNode("maxFrameSize=65536\n"));
  EXPECT_EQ(countOf(node->log(), "Frame limit: 65536 bytes from registered peers, 4096 bytes before registration"),
            1)
      << node->log();
  struct Case {
    const char* name;
    bool registered;
    int32_t length;
    int32_t limit;
  };
  const Case cases[] = {
      {"UnregisteredHalfAGigabyte", false, 512 * 1024 * 1024, 4096},
      {"UnregisteredLargest", false, INT32_MAX, 4096},
      {"UnregisteredJustOver", false, 4097, 4096},
      {"RegisteredJustOver", true, 65537, 65536},
      {"RegisteredHalfAGigabyte", true, 512 * 1024 * 1024, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = "Refusing frame and closing connection: Frame length " + std::to_string(c.length) +
                                " exceeds the limit of " + std::to_string(c.limit) + " bytes";
    int before = countOf(node->log(), refusal);
    RawPeer raw(node->port());
    ASSERT_TRUE(greet(raw, c.registered)) << node->log();
    ASSERT_TRUE(raw.send(headerOnly(c.length)));
    // Closed with not one byte of the body sent.
    EXPECT_TRUE(raw.waitForEnd()) << node->log();
    EXPECT_TRUE(logged(refusal, before + 1)) << node->log();
    EXPECT_TRUE(node->process().running());
  }
  EXPECT_TRUE(logged("Unregistered connection to node: peerH", 2)) << node->log();

  // Up to the limit a registered peer's frame is read (and, being no
  // control message, dropped) and the connection read on.
  RawPeer raw(node->port());
  ASSERT_TRUE(greet(raw, true)) << node->log();
  ASSERT_TRUE(raw.send(RawPeer::frame(std::string(65536, '\xff'))));
  EXPECT_TRUE(node->waitForLog("Dropping malformed control message of 65536 bytes")) << node->log();
  shutDownThrough(raw);
}

TEST_F(HostilePeerTest, AConnectionThatDoesNotRegisterInTimeIsClosed) {
  ASSERT_NO_FATAL_FAILURE(startNode("registrationTimeout=400\n"));
  // Registered first: it outlives every time-out below.
  RawPeer registered(node->port());
  ASSERT_TRUE(greet(registered, true)) << node->log();

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"Silent", ""},
      {"WelcomeOnly", std::string(kWelcome, kWelcomeSize)},
      {"WelcomeAndPartOfAFrame", std::string(kWelcome, kWelcomeSize) + std::string("\x10\x00", 2)},
  };
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (const Case& c : cases) {
    idle.emplace_back(new RawPeer(node->port()));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->send(c.bytes));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(idle[i]->waitForEnd()) << node->log();
  }
  EXPECT_TRUE(logged("Closed connection that did not register within 400 ms", 3)) << node->log();
  shutDownThrough(registered);
}

TEST_F(HostilePeerTest, RegistrationsFailingThePeerCheckDoNotHoldTheIOThreads) {
  ASSERT_NO_FATAL_FAILURE(startNode(""));
  // Two strangers claim a running node's id under names no node has: the
  // check looks the names up once each, without waiting for them to appear.
  std::vector<std::unique_ptr<RawPeer>> bogus;
  for (const char* name : {"ghost1", "ghost2"}) {
    bogus.emplace_back(new RawPeer(node->port()));
    ASSERT_TRUE(greet(*bogus.back(), false)) << node->log();
    ASSERT_TRUE(bogus.back()->sendFrame(registration(name, identity->id())));
  }
  // Both I/O threads of the node (--threads 2) are free for a third.
  RawPeer third(node->port());
  ASSERT_TRUE(greet(third, true)) << node->log();
  for (size_t i = 0; i < bogus.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(bogus[i]->waitForEnd()) << node->log();
  }
  for (const char* name : {"ghost1", "ghost2"}) {
    EXPECT_TRUE(logged(std::string("Not accepting registration of node ") + name + " w/ nodeId: " +
                           std::to_string(identity->id()) + " - the coordination service does not confirm it",
                       1))
        << node->log();
  }
  std::string log = node->log();
  for (const char* name : {"ghost1", "ghost2"}) {
    EXPECT_EQ(countOf(log, "Could not retrieve nodeId for nodeName: " + ns + "/running-nodes/nodeNames/" + name), 0)
        << log;
  }
  shutDownThrough(third);
}

}  // namespace
}  // namespace corvtest
