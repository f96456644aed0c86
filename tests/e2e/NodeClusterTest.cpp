// Node processes against the test ZooKeeper server: a cluster forms and
// shuts down in order, start-up failures end with status 1, the welcome and
// registration are exact and checked, and the loss of a peer is survived.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e/NodeHarness.h"

namespace corvtest {
namespace {


// Each test gets a namespace of its own from uniqueNamespace, so node records left in the shared
// ZooKeeper server by other tests or earlier runs are not seen by the nodes started here.
class NodeClusterTest : public testing::Test {
 protected:
  // GTEST_SKIP inside SetUp keeps the test body from running, so every test below may assume a
  // reachable ZooKeeper server and a built node program.
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    ns = uniqueNamespace("node");
  }

  // The first node of the namespace, hosting the manager, accepting.
  std::unique_ptr<NodeProcess> startManagerNode(const std::string& name) {
    // Naming the node itself as --managerNode makes it host the manager. EXPECT is used instead of
    // ASSERT because ASSERT cannot be used in a function that returns a value; the node is
    // returned even if it never listened, and the caller's next wait then fails.
    std::unique_ptr<NodeProcess> node(new NodeProcess(name, ns, {"--managerNode", name}));
    EXPECT_TRUE(node->waitUntilListening()) << node->log();
    return node;
  }

  // Exactly one completion line is expected, so a shut-down that never finishes and one that runs
  // twice both fail.
  void expectShutDownThroughPeer(NodeProcess& node, PeerIdentity& identity) {
    std::string why;
    EXPECT_TRUE(shutDownThroughPeer(node, identity, &why)) << why << "\n" << node.log();
    EXPECT_EQ(countOf(node.log(), "Shut down completed."), 1);
  }

  std::string ns;
};

// Each node waits for the other's registration, because the connection is registered separately on
// both sides.
TEST_F(NodeClusterTest, TwoNodesRegisterEachOtherAndEachShutsDownOnRequest) {
  std::unique_ptr<NodeProcess> a = startManagerNode("nodeA");
  EXPECT_TRUE(a->waitForLog("Current/new manager is hosted on node nodeA"));
  NodeProcess b("nodeB", ns);
  ASSERT_TRUE(b.waitForLog("Registered connection to node nodeA")) << b.log();
  ASSERT_TRUE(a->waitForLog("Registered connection to node nodeB")) << a->log();

  // The peer identity lives in the same namespace, so idOf gives the id that nodeA should announce
  // in its registration frame.
  PeerIdentity peer("peerP", ns);
  // The greeting is the 22-byte welcome, then a registration frame that
  // names the node, its id and the protocol version.
  {
    RawPeer raw(a->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.sendWelcome());
    std::string welcome, body;
    ASSERT_TRUE(raw.read(kWelcomeSize, &welcome));
    // The length 22 is given explicitly because a string built from a literal alone stops at the
    // embedded NUL, which is the welcome's last byte.
    EXPECT_EQ(welcome, std::string("Corvalinthus-Welcome\n\0", 22));
    ControlMessage greeting;
    ASSERT_TRUE(raw.readFrame(&greeting, &body));
    // Whole serialized bodies are compared, so a wrong id, name or version, or any extra field,
    // fails the check.
    EXPECT_EQ(body, registration("nodeA", peer.idOf("nodeA")).SerializeAsString());
  }

  // With default settings the heart-beat checker is started; SettingsComeFromTheNodeRecord turns
  // it off and expects this line zero times.
  EXPECT_GT(countOf(a->log(), "corvalinthus.HealthMonitor - Heart beat / liveness checker with threadPool ID: 0"), 0);
  expectShutDownThroughPeer(*a, peer);
  // The peer node answered the close request and keeps running.
  ASSERT_TRUE(b.waitForLog("Closing connection to node nodeA")) << b.log();
  EXPECT_TRUE(b.process().running());
  EXPECT_EQ(countOf(b.log(), "Unregistered connection to node"), 0) << b.log();

  expectShutDownThroughPeer(b, peer);
}

// Each case has to end the node with status 1 and one expected stderr text.
TEST_F(NodeClusterTest, StartUpFailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    bool portTaken;
    std::string managerNode;
    bool managerRegistered;  // a running node of that name that does not listen
    std::string err;
  };
  const std::vector<Case> cases = {
      {"PortInUse", true, "starter", false, "Error while binding TCP server on"},
      {"ManagerNotRunning", false, "ghost", false, "Error while retrieving nodeId for nodeName: "},
      {"ManagerUnreachable", false, "mute", true, "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string nodeNs = uniqueNamespace("fail");
    std::unique_ptr<PeerIdentity> manager;
    // For ManagerUnreachable the name is registered as a running node, so its id can be looked up,
    // but nothing listens there; for ManagerNotRunning nothing is registered and the id lookup
    // itself fails.
    if (c.managerRegistered) manager.reset(new PeerIdentity(c.managerNode, nodeNs));
    int port = freeLoopbackPort();
    int blocker = -1;
    if (c.portTaken) {
      blocker = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      // The blocker binds the node's own port on all interfaces and listens, so the node's later
      // bind on that port fails.
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(listen(blocker, 1), 0);
    }
    // In PortInUse the node names itself as manager, so it fails while binding rather than while
    // looking for a manager.
    NodeProcess node("starter", nodeNs, {"--managerNode", c.managerNode}, port);
    // Three connection attempts take about 8 s; the bound leaves room for
    // a loaded machine.
    ProcessResult result = node.process().wait(std::chrono::seconds(30));
    // The blocker is closed before the assertions, because a failing ASSERT returns at once and
    // would leave the socket open.
    if (blocker >= 0) ::close(blocker);
    ASSERT_FALSE(result.timedOut) << node.log();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // Three attempts, one second apart.
    if (c.managerRegistered) {
      // Three attempts give two of these lines; the test expects the final failure to appear as
      // the "Connection refused" error checked above.
      EXPECT_EQ(countOf(node.log(), "Could not connect to: 127.0.0.1:"), 2) << node.log();
    }
  }
}

// The expected log lines give the node's version as 1.7.3. A major mismatch is logged at ERROR and
// a minor one at INFO; neither registers, and a patch difference registers.
TEST_F(NodeClusterTest, ProtocolVersionRule) {
  std::unique_ptr<NodeProcess> a = startManagerNode("nodeA");
  PeerIdentity peer("peerV", ns);
  struct Case {
    int major, minor, patch;
    bool registers;
    std::string line;
  };
  // Mismatching peers first: they stay connected and unregistered, and the
  // shut-down at the end must close them for the node to end.
  const std::vector<Case> cases = {
      {1, 8, 3, false,
       "INFO  [*] corvalinthus.Node - Corvalinthus protocol version (minor) mismatch: 1.7.3 vs. 1.8.3 with node "
       "peerV - not accepting connection w/ this node!"},
      {2, 7, 3, false,
       "ERROR [*] corvalinthus.Node - Corvalinthus protocol version (major) mismatch: 1.7.3 vs. 2.7.3 with node "
       "peerV - not accepting connection w/ this node!"},
  };
  // The refused connections are kept open to the end, so the final shut-down has to close them
  // before the node can exit.
  std::vector<std::unique_ptr<RawPeer>> open;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    open.emplace_back(new RawPeer(a->port()));
    RawPeer& raw = *open.back();
    std::string welcome;
    ControlMessage greeting;
    ASSERT_TRUE(raw.sendWelcome());
    ASSERT_TRUE(raw.readGreeting(&welcome, &greeting));
    ASSERT_TRUE(raw.sendFrame(registration(peer.name(), peer.id(), c.major, c.minor, c.patch)));
    // The expected lines hold "[*]" where the log has its own bracketed field, so only the text
    // after "] " is searched. The first five characters give the level, e.g. "INFO " for the minor
    // case and "ERROR" for the major one.
    std::string tail = c.line.substr(c.line.find("] ") + 2);
    std::string level = c.line.substr(0, 5);
    ASSERT_TRUE(a->waitForLog(tail)) << a->log();
    std::string log = a->log();
    size_t at = log.find(tail);
    // This goes back to the start of the line that holds the tail. If that line is the first line
    // of the log, rfind returns npos and adding 1 gives 0.
    size_t lineStart = log.rfind('\n', at) + 1;
    EXPECT_NE(log.substr(lineStart, at - lineStart).find(level), std::string::npos) << log.substr(lineStart);
    // Later frames are never read.
    ASSERT_TRUE(raw.sendFrame(bare(ControlMessage_Type_ShutDownNodeMessage)));
  }
  // No teardown within a second shows that the shut-down frames sent on the refused connections
  // were not acted on.
  EXPECT_FALSE(a->waitForLog("Tearing down connections", std::chrono::milliseconds(1000))) << a->log();
  EXPECT_EQ(countOf(a->log(), "Registered connection to node peerV"), 0);

  // Another patch level registers, with a note.
  RawPeer patch(a->port());
  std::string welcome;
  ControlMessage greeting;
  ASSERT_TRUE(patch.sendWelcome());
  ASSERT_TRUE(patch.readGreeting(&welcome, &greeting));
  // Only the patch number differs from the node's 1.7.3.
  ASSERT_TRUE(patch.sendFrame(registration(peer.name(), peer.id(), 1, 7, 4)));
  ASSERT_TRUE(a->waitForLog("Registered connection to node peerV")) << a->log();
  EXPECT_EQ(countOf(a->log(), "Corvalinthus protocol version (patch) mismatch: 1.7.3 vs. 1.7.4 with node peerV "
                              "(non critical)."),
            1);
  // The shut-down below comes from this peer, and only the manager's node may steer a node, so the
  // peer is made the manager first.
  ASSERT_TRUE(becomeManager(*a, peer)) << a->log();
  ASSERT_TRUE(patch.sendFrame(bare(ControlMessage_Type_ShutDownNodeMessage)));
  ControlMessage answer;
  // The node answers the shut-down with a close request; confirming it lets the node end with
  // status 0.
  ASSERT_TRUE(patch.readReply(&answer));
  EXPECT_EQ(answer.type(), ControlMessage_Type_CloseConnectionMessage);
  ASSERT_TRUE(patch.sendFrame(bare(ControlMessage_Type_CloseConnectionMessage)));
  ProcessResult result = a->process().wait(kWait);
  ASSERT_FALSE(result.timedOut) << a->log();
  EXPECT_EQ(result.exitStatus, 0);
  // These connections end only because the node closed them on its way down.
  for (auto& raw : open) EXPECT_TRUE(raw->waitForEnd());
}

TEST_F(NodeClusterTest, UncheckedPeersCannotControlTheNode) {
  std::unique_ptr<NodeProcess> a = startManagerNode("nodeA");
  PeerIdentity peer("peerU", ns);
  PeerIdentity other("peerV", ns);
  const int idA = peer.idOf("nodeA");
  const std::string shutDown = RawPeer::frame(bare(ControlMessage_Type_ShutDownNodeMessage).SerializeAsString());
  // A copy of the welcome whose last byte, the NUL, is replaced, so the first 21 bytes still
  // match.
  std::string badWelcome(kWelcome, kWelcomeSize);
  badWelcome[21] = 'X';
  struct Case {
    const char* name;
    std::string bytes;  // sent after connecting
    std::string line;   // logged by the node
  };
  const std::vector<Case> cases = {
      {"ShortWelcomeThenEnd", badWelcome.substr(0, 10), "Closed unknown/non protocol conforming connection."},
      {"BadWelcome", badWelcome,
       "Received the following inproper handshake/connection request: 43 6f 72 76 61 6c 69 6e 74 68 75 73 2d 57 65 "
       "6c "},
      {"ShutDownWithoutRegistration", std::string(kWelcome, kWelcomeSize) + shutDown,
       "on a connection that has not registered - closing it"},
      {"EmptyFrame", std::string(kWelcome, kWelcomeSize) + std::string(4, '\0'),
       "Dropping malformed frame of 0 bytes on a connection that has not registered"},
      {"UnknownName", std::string(kWelcome, kWelcomeSize) +
                          RawPeer::frame(registration("ghost", peer.id()).SerializeAsString()) + shutDown,
       "Not accepting registration of node ghost"},
      {"UnknownId", std::string(kWelcome, kWelcomeSize) +
                        RawPeer::frame(registration(peer.name(), 4242).SerializeAsString()) + shutDown,
       "Not accepting registration of node peerU w/ nodeId: 4242 - no running node has this id"},
      {"ClaimsToBeTheNode", std::string(kWelcome, kWelcomeSize) +
                                RawPeer::frame(registration("nodeA", idA).SerializeAsString()) + shutDown,
       "Not accepting registration of node nodeA w/ nodeId: " + std::to_string(idA) + " - it claims to be this node"},
      // A registered peer cannot take the place of another running node.
      {"SecondRegistrationAsAnotherNode",
       std::string(kWelcome, kWelcomeSize) + RawPeer::frame(registration(peer.name(), peer.id()).SerializeAsString()) +
           RawPeer::frame(registration(other.name(), other.id()).SerializeAsString()) + shutDown,
       "Not accepting registration of node peerV w/ nodeId: " + std::to_string(other.id()) +
           " - this connection is registered for node "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before each case, so a line logged by an earlier case cannot satisfy this
    // one; the poll waits up to 50 × 100 ms = 5 s.
    int before = countOf(a->log(), c.line);
    RawPeer raw(a->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(c.bytes));
    // Only the short welcome is ended from this side: the node sees end-of-stream before a full
    // welcome. In every other case the node has to close the connection itself.
    if (std::string(c.name) == "ShortWelcomeThenEnd") raw.close();
    for (int i = 0; i < 50 && countOf(a->log(), c.line) == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(countOf(a->log(), c.line), before + 1) << a->log();
    // That case was closed locally, so there is no end from the node to wait for.
    if (std::string(c.name) != "ShortWelcomeThenEnd") {
      EXPECT_TRUE(raw.waitForEnd());
    }
    // The node keeps running after each rejected connection.
    EXPECT_TRUE(a->process().running());
  }
  // A peer that connects and resets at once.
  {
    // A connection reset right after connecting must not make the node tear down its connections.
    RawPeer raw(a->port());
    raw.reset();
  }
  EXPECT_EQ(countOf(a->log(), "Tearing down connections"), 0) << a->log();
  // The node still accepts and obeys a checked peer.
  expectShutDownThroughPeer(*a, peer);
}

TEST_F(NodeClusterTest, RegisteredPeerFramesAreCheckedThenDispatchedInOrder) {
  std::unique_ptr<NodeProcess> a = startManagerNode("nodeA");
  PeerIdentity peer("peerD", ns);
  RawPeer raw(a->port());
  std::string welcome;
  ControlMessage greeting;
  ASSERT_TRUE(raw.sendWelcome());
  ASSERT_TRUE(raw.readGreeting(&welcome, &greeting));
  ASSERT_TRUE(raw.sendFrame(registration(peer.name(), peer.id())));
  ASSERT_TRUE(a->waitForLog("Registered connection to node peerD")) << a->log();
  // Requests that steer a node come from the manager's node.
  ASSERT_TRUE(becomeManager(*a, peer)) << a->log();

  ControlMessage checkpoint;
  checkpoint.set_type(ControlMessage_Type_CheckpointOperatorMessage);
  // Operator 1, uid 3 is a slice this node does not hold; token 9 lets the FAILED answer be
  // matched to this request.
  CheckpointOperatorMessage* c = checkpoint.mutable_checkpointoperatormessage();
  c->set_operatorid(1);
  c->set_sliceid(0);
  c->set_sliceuid(3);
  c->set_transactiontoken(9);
  // The deploy frame carries only its type and none of the request it needs.
  ControlMessage deployWithoutRequest = bare(ControlMessage_Type_DeployOperatorMessage);
  // Empty, an unknown type (42), a deploy without its request: dropped; the
  // connection is read on, so the checkpoint (for a slice this node does not
  // hold: logged, answered FAILED) and the shut-down arrive.
  ASSERT_TRUE(raw.send(RawPeer::frame("") + RawPeer::frame(std::string("\x08\x2a", 2)) +
                       RawPeer::frame(deployWithoutRequest.SerializeAsString()) +
                       RawPeer::frame(checkpoint.SerializeAsString())));
  ASSERT_TRUE(a->waitForLog("No operator found with operatorId: 1 - sliceId: 0 - sliceUId: 3")) << a->log();
  std::string log = a->log();
  // The test expects the unknown-type frame and the bare deploy both to be dropped as 2-byte
  // messages, and the empty frame as a 0-byte one.
  EXPECT_EQ(countOf(log, "Dropping malformed control message of 0 bytes"), 1) << log;
  EXPECT_EQ(countOf(log, "Dropping malformed control message of 2 bytes"), 2) << log;
  EXPECT_EQ(countOf(log, "No handler for control message of type 1 "), 0) << log;

  ASSERT_TRUE(raw.sendFrame(bare(ControlMessage_Type_ShutDownNodeMessage)));
  // Then the close request; the only answer before it is the checkpoint's
  // failure.
  ControlMessage answer;
  ASSERT_TRUE(raw.readReply(&answer));
  // Zero or more action replies may come before the close request, and each one must be the
  // checkpoint's FAILED answer with token 9.
  while (answer.type() == ControlMessage_Type_ActionCompletedMessage) {
    EXPECT_EQ(answer.actioncompletedmessage().transactiontoken(), 9);
    EXPECT_EQ(answer.actioncompletedmessage().result(), ActionCompletedMessage_Result_FAILED);
    ASSERT_TRUE(raw.readReply(&answer));
  }
  EXPECT_EQ(answer.type(), ControlMessage_Type_CloseConnectionMessage);
  ASSERT_TRUE(raw.sendFrame(bare(ControlMessage_Type_CloseConnectionMessage)));
  EXPECT_TRUE(raw.waitForEnd());
  ProcessResult result = a->process().wait(kWait);
  ASSERT_FALSE(result.timedOut) << a->log();
  EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(NodeClusterTest, SettingsComeFromTheNodeRecord) {
  PeerIdentity peer("peerS", ns);
  // Written before the node starts; the node merges its options into it.
  peer.writeNodeRecord("nodeS",
                       "useHandshake=false\nconnectionReadMode=2\nperformHeartBeat=false\n"
                       "separateIOProcessing=true\nthreadsProcessing=1\n");
  NodeProcess node("nodeS", ns, {"--managerNode", "nodeS"});
  ASSERT_TRUE(node.waitUntilListening()) << node.log();
  // The read mode set in the record appears by name in this log line, which shows the record was
  // merged into the node's settings.
  EXPECT_EQ(countOf(node.log(), "Connection read mode is set to: enqueue-read-process\n"), 1) << node.log();

  // Without the welcome the registration is the first thing on the wire,
  // and the peer's first bytes are already a frame.
  RawPeer raw(node.port());
  ControlMessage greeting, answer;
  // With useHandshake=false no welcome is exchanged: the node's registration frame is the first
  // thing it sends, and the peer's registration is its first frame.
  ASSERT_TRUE(raw.readFrame(&greeting)) << node.log();
  EXPECT_EQ(greeting.type(), ControlMessage_Type_RegisterNodeMessage);
  EXPECT_EQ(greeting.registernodemessage().nodename(), "nodeS");
  ASSERT_TRUE(raw.sendFrame(registration(peer.name(), peer.id())));
  ASSERT_TRUE(node.waitForLog("Registered connection to node peerS")) << node.log();
  // The pause gives a started heart-beat checker time to log; performHeartBeat=false must keep it
  // from logging at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(countOf(node.log(), "Heart beat / liveness checker"), 0);

  // Both pools end after the shut-down.
  ASSERT_TRUE(becomeManager(node, peer)) << node.log();
  ASSERT_TRUE(raw.sendFrame(bare(ControlMessage_Type_ShutDownNodeMessage)));
  ASSERT_TRUE(raw.readReply(&answer));
  EXPECT_EQ(answer.type(), ControlMessage_Type_CloseConnectionMessage);
  ASSERT_TRUE(raw.sendFrame(bare(ControlMessage_Type_CloseConnectionMessage)));
  // An exit status of 0 within kWait shows that the shut-down also ended the separate I/O
  // processing pool.
  ProcessResult result = node.process().wait(kWait);
  ASSERT_FALSE(result.timedOut) << node.log();
  EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(NodeClusterTest, NodesFollowTheManagerToANewNode) {
  std::unique_ptr<NodeProcess> a = startManagerNode("nodeA");
  NodeProcess b("nodeB", ns);
  ASSERT_TRUE(a->waitForLog("Registered connection to node nodeB")) << a->log();
  // The record rewritten with the same manager: noted, nothing changes.
  PeerIdentity peer("peerM", ns);
  // Rewriting the record with the same manager sends both nodes a notification, but after 500 ms
  // each must still have exactly one manager line and one registration.
  peer.setManagerNode("nodeA");
  for (NodeProcess* node : {a.get(), &b}) {
    SCOPED_TRACE(node->name());
    ASSERT_TRUE(node->waitForLog("Manager update notification received!")) << node->log();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (NodeProcess* node : {a.get(), &b}) {
    EXPECT_EQ(countOf(node->log(), "Current/new manager is hosted on node"), 1) << node->log();
    EXPECT_EQ(countOf(node->log(), "Registered connection to node"), 1) << node->log();
  }
  // A node started as the manager's node replaces the manager record.
  NodeProcess c("nodeC", ns, {"--managerNode", "nodeC"});
  for (NodeProcess* node : {a.get(), &b}) {
    SCOPED_TRACE(node->name());
    // The loop waits up to 5 s for the second notification and moves on either way; the log waits
    // below decide the outcome.
    for (int i = 0; i < 50 && countOf(node->log(), "Manager update notification received!") < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(node->waitForLog("Current/new manager is hosted on node nodeC")) << node->log();
    ASSERT_TRUE(node->waitForLog("Registered connection to node nodeC")) << node->log();
  }
  ASSERT_TRUE(c.waitForLog("Registered connection to node nodeA")) << c.log();
  ASSERT_TRUE(c.waitForLog("Registered connection to node nodeB")) << c.log();
  EXPECT_TRUE(a->process().running());
  EXPECT_TRUE(b.process().running());
}

// The loop runs twice, once killing the manager's node and once the other node.
TEST_F(NodeClusterTest, LossOfAPeerIsLoggedOnceAndSurvived) {
  // Either side may go: the manager's node or the other one.
  for (bool killManager : {false, true}) {
    SCOPED_TRACE(killManager ? "manager's node killed" : "other node killed");
    // ns is replaced before startManagerNode, which reads the member, so the second round does not
    // reuse the first round's records.
    ns = uniqueNamespace("loss");
    std::unique_ptr<NodeProcess> a = startManagerNode("nodeA");
    std::unique_ptr<NodeProcess> b(new NodeProcess("nodeB", ns));
    ASSERT_TRUE(a->waitForLog("Registered connection to node nodeB")) << a->log();
    ASSERT_TRUE(b->waitForLog("Registered connection to node nodeA")) << b->log();
    // References to the unique_ptrs pick the victim and survivor without moving ownership.
    std::unique_ptr<NodeProcess>& victim = killManager ? a : b;
    std::unique_ptr<NodeProcess>& survivor = killManager ? b : a;
    victim->process().signal(SIGKILL);
    // The wait lets the process end before the survivor's log is checked.
    victim->process().wait(kWait);
    const std::string loss = "Unregistered connection to node: " + victim->name();
    ASSERT_TRUE(survivor->waitForLog(loss)) << survivor->log();
    // The pause gives a duplicate loss line time to appear before the count of exactly one is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(countOf(survivor->log(), loss), 1) << survivor->log();
    EXPECT_TRUE(survivor->process().running());
    // A fresh peer identity in this round's namespace is needed to shut the survivor down.
    PeerIdentity peer("peerK", ns);
    expectShutDownThroughPeer(*survivor, peer);
  }
}

}  // namespace
}  // namespace corvtest
