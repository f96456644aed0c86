// A node in this process against the test ZooKeeper server: control
// messages to a peer that has not registered yet are resent every second up
// to the configured number of attempts, and a repeated shut-down is
// harmless.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "e2e/NodeHarness.h"
#include "support/InProcessNode.h"

namespace corvtest {
namespace {


// One node hosting the manager of a fresh namespace, running on its pools;
// the node's log lines go to a file of the fixture.
class NodeSendingTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    prepareNodeProcess(dir.path());
    logFile = dir.path() + "/node.log";
    logCapture.reset(new NodeLogCapture(logFile));
    ns = uniqueNamespace("send");
    port = freeLoopbackPort();
    node.reset(new corvalinthus::Node(managerNodeOptions("sender", ns, port)));
    node->start();
  }

  void TearDown() override {
    if (node) {
      node->shutDownNode();
      node->join();
      node.reset();
    }
    logCapture.reset();
  }

  // Connects a raw peer under identity and registers it with the node.
  std::unique_ptr<RawPeer> registerPeer(PeerIdentity& identity) {
    std::unique_ptr<RawPeer> peer(new RawPeer(port));
    std::string welcome;
    ControlMessage greeting;
    EXPECT_TRUE(peer->sendWelcome());
    EXPECT_TRUE(peer->readGreeting(&welcome, &greeting));
    EXPECT_TRUE(peer->sendFrame(registration(identity.name(), identity.id())));
    EXPECT_TRUE(waitForText(logFile, "Registered connection to node " + identity.name(), kWait));
    return peer;
  }

  static ControlMessage probe(const std::string& text) {
    ControlMessage message;
    message.set_type(ControlMessage_Type_CustomProbeMessage);
    message.mutable_customprobemessage()->set_sliceuid(7);
    message.mutable_customprobemessage()->set_message(text);
    return message;
  }

  TempDir dir{"node-sending"};
  std::string logFile;
  std::unique_ptr<NodeLogCapture> logCapture;
  std::string ns;
  int port = 0;
  std::unique_ptr<corvalinthus::Node> node;
};

const char kRetrying[] = " - connection not (yet) established - retrying in 1 second...";
const char kGivenUp[] = " - connection not established!";

TEST_F(NodeSendingTest, MessageWaitsForAPeerThatRegistersLater) {
  PeerIdentity late("late", ns);
  ControlMessage message = probe("for the late peer");
  node->sendControlMessage(&message, late.id(), false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::unique_ptr<RawPeer> peer = registerPeer(late);

  ControlMessage received;
  ASSERT_TRUE(peer->readFrame(&received));
  EXPECT_EQ(received.SerializeAsString(), message.SerializeAsString());
  // How many attempts failed before the peer was there depends on how soon
  // its registration was handled; once delivered, nothing is retried.
  const int failedAttempts = countOf(readFile(logFile), kRetrying);
  EXPECT_GE(failedAttempts, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  std::string log = readFile(logFile);
  EXPECT_EQ(countOf(log, kRetrying), failedAttempts) << log;
  EXPECT_EQ(countOf(log, kGivenUp), 0) << log;
  // The caller's message is untouched.
  EXPECT_EQ(message.customprobemessage().message(), "for the late peer");
}

TEST_F(NodeSendingTest, MessageToAPeerThatNeverRegistersIsGivenUp) {
  PeerIdentity absent("absent", ns);
  ControlMessage message = probe("never read");
  node->sendControlMessage(&message, absent.id(), false);
  ASSERT_TRUE(waitForText(logFile, kGivenUp, std::chrono::milliseconds(6000))) << readFile(logFile);
  std::string log = readFile(logFile);
  EXPECT_EQ(countOf(log, kRetrying), 3) << log;
  EXPECT_EQ(countOf(log, kGivenUp), 1) << log;
}

TEST_F(NodeSendingTest, RepeatedShutDownIsHarmless) {
  PeerIdentity identity("closer", ns);
  std::unique_ptr<RawPeer> peer = registerPeer(identity);
  node->shutDownNode();
  node->shutDownNode();
  ControlMessage answer;
  ASSERT_TRUE(peer->readFrame(&answer));
  EXPECT_EQ(answer.type(), ControlMessage_Type_CloseConnectionMessage);
  ASSERT_TRUE(peer->sendFrame(bare(ControlMessage_Type_CloseConnectionMessage)));
  EXPECT_TRUE(peer->waitForEnd());
  node->join();
  std::string log = readFile(logFile);
  EXPECT_EQ(countOf(log, "Shut down completed."), 1) << log;
  node.reset();
}

}  // namespace
}  // namespace corvtest
