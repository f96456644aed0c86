// Peers that do not play by the protocol, against a real node process over
// real sockets: a frame longer than a connection may send is refused from
// its length alone (the connection is closed while the body has not been
// sent, so nothing of it was ever allocated); a connection that does not
// register in time is closed; registrations that fail the peer check are
// decided by one read, so they never hold the node's I/O threads; a
// registered peer that is not the manager's node cannot steer the node nor
// complete its manager's requests; and thousands of short connections and
// a huge frame leave the node's memory where it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/NodeHarness.h"
#include "support/Sanitizers.h"

namespace corvtest {
namespace {

#if defined(CORVTEST_POOL_PASSES_THROUGH) || defined(__SANITIZE_THREAD__)
// A sanitizer keeps freed memory resident (the address sanitizer's
// quarantine) or maps shadow memory for it: resident memory is no measure
// of what the node holds.
const bool kMemoryIsMeasured = false;
#else
const bool kMemoryIsMeasured = true;
#endif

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

  // Shuts the node down through a registered raw peer, the manager's node
  // from now on; it must exit 0.
  void shutDownThrough(RawPeer& raw) {
    ASSERT_TRUE(becomeManager(*node, *identity)) << node->log();
    ControlMessage answer;
    ASSERT_TRUE(raw.sendFrame(bare(ControlMessage_Type_ShutDownNodeMessage)));
    ASSERT_TRUE(raw.readReply(&answer)) << node->log();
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

// Requests that steer a node come from the manager's node only, and
// completions reach the manager's node only for tokens its manager sent to
// their sender: from a registered peer that is neither, each is dropped
// with one WARN per kind (a repeat only at DEBUG) and the node runs on.
TEST_F(HostilePeerTest, APeerThatIsNotTheManagersNodeCannotSteerTheNodeNorCompleteItsRequests) {
  ASSERT_NO_FATAL_FAILURE(startNode(""));
  RawPeer raw(node->port());
  ASSERT_TRUE(greet(raw, true)) << node->log();
  ControlMessage completion;
  completion.set_type(ControlMessage_Type_ActionCompletedMessage);
  completion.mutable_actioncompletedmessage()->set_result(ActionCompletedMessage_Result_SUCCESS);
  completion.mutable_actioncompletedmessage()->set_transactiontoken(7);
  completion.mutable_actioncompletedmessage()->set_payload("forged");
  const std::string warned = " (further ones of this kind from this node are dropped without a warning)";
  struct Case {
    const char* name;
    ControlMessage frame;
    std::string drop;  // the logged drop, WARN the first time
    int drops;         // how often it is logged by now
  };
  const std::vector<Case> cases = {
      {"ShutDown", bare(ControlMessage_Type_ShutDownNodeMessage),
       "Dropping ShutDownNodeMessage from node peerH - only the manager's node nodeH sends it", 1},
      {"Deploy", deploy("opX", 1, 0, 1, 5),
       "Dropping DeployOperatorMessage from node peerH - only the manager's node nodeH sends it", 1},
      {"ForgedCompletion", completion,
       "Dropping ActionCompletedMessage from node peerH - the manager sent it no request with TxToken: 7", 1},
      {"ShutDownAgain", bare(ControlMessage_Type_ShutDownNodeMessage),
       "Dropping ShutDownNodeMessage from node peerH - only the manager's node nodeH sends it", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(raw.sendFrame(c.frame));
    EXPECT_TRUE(logged(c.drop, c.drops)) << node->log();
    EXPECT_EQ(countOf(node->log(), c.drop + warned), 1) << node->log();
  }
  std::string log = node->log();
  EXPECT_EQ(countOf(log, "Tearing down connections"), 0) << log;
  EXPECT_EQ(countOf(log, "opX"), 0) << log;
  EXPECT_TRUE(node->process().running());
  // From the manager's node the same request is obeyed.
  shutDownThrough(raw);
}

// 3000 connections that never register, each filling the node's read of
// it with 64 KiB (a frame that is no registration, and more behind it)
// before the node closes it, then a registered peer's frame announcing
// 768 MiB (with as much of its body as the node takes): the node's
// resident memory stays within 64 MiB of where it was before, and the node
// runs on.
TEST_F(HostilePeerTest, ShortConnectionsAndAHugeFrameLeaveTheNodesMemoryWhereItWas) {
  ASSERT_NO_FATAL_FAILURE(startNode(""));
  const int64_t start = residentBytes(node->process().pid());
  ASSERT_GT(start, 0);
  const int kConnections = 3000;
  const std::string closed =
      "Dropping malformed frame of 4000 bytes on a connection that has not registered - closing it";
  const int before = countOf(node->log(), closed);
  const std::string junk = RawPeer::frame(std::string(4000, '\xff')) + std::string(60000, '\x5a');
  for (int i = 0; i < kConnections; ++i) {
    RawPeer raw(node->port());
    ASSERT_TRUE(greet(raw, false)) << i << "\n" << tailOf(node->log());
    ASSERT_TRUE(raw.send(junk)) << i;
    EXPECT_TRUE(raw.waitForEnd()) << i;
  }
  EXPECT_TRUE(
      waitUntil([&] { return countOf(node->log(), closed) >= before + kConnections; }, std::chrono::seconds(60)))
      << tailOf(node->log());
  const int64_t afterConnections = residentBytes(node->process().pid());

  const int32_t huge = 768 * 1024 * 1024;
  {
    RawPeer raw(node->port());
    ASSERT_TRUE(greet(raw, true)) << node->log();
    ASSERT_TRUE(raw.send(headerOnly(huge)));
    const std::string mebibyte(1 << 20, '\x5a');
    for (int sent = 0; sent < 64 && raw.send(mebibyte); ++sent) {
    }
    EXPECT_TRUE(raw.waitForEnd()) << node->log();
  }
  EXPECT_TRUE(logged("Refusing frame and closing connection: Frame length " + std::to_string(huge) +
                         " exceeds the limit of 67108864 bytes",
                     1))
      << node->log();
  const int64_t afterFrame = residentBytes(node->process().pid());
  if (kMemoryIsMeasured) {
    const int64_t margin = 64LL << 20;
    EXPECT_LE(afterConnections, start + margin) << "VmRSS " << start << " at start, " << afterConnections
                                                << " after the connections";
    EXPECT_LE(afterFrame, start + margin) << "VmRSS " << start << " at start, " << afterFrame << " after the frame";
  }
  EXPECT_TRUE(node->process().running());
  RawPeer last(node->port());
  ASSERT_TRUE(greet(last, true)) << node->log();
  shutDownThrough(last);
}

}  // namespace
}  // namespace corvtest
