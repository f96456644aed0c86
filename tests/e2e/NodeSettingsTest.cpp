// Node settings as a cluster operator gives them: every number from the
// command line, the node configuration file and the node's record is
// checked, and a bad one stops the node with one clear ERROR naming the
// setting and status 1 before the node is listed as running; a node without
// a manager in its namespace says so; the internal address and port are
// where the server listens while the record announces host and port; and a
// separate processing pool runs slices without the heartbeat.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/NodeHarness.h"
#include "e2e/ScriptedCluster.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

// Whether a TCP connect to address:port on loopback succeeds.
bool accepts(const char* address, int port) {
  // A fresh socket per probe; a port that nothing listens on makes connect fail, so the result is
  // false rather than an error.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  // connect returns 0 only when the connection was made, so a server bound to a different loopback
  // address also yields false; the socket is closed either way before returning.
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return connected;
}

// The lines of text that contain needle.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  // Each line is checked on its own, and matches keep the order of text, which the bad-settings
  // test relies on when it reads the first ERROR.
  for (const std::string& line : linesOf(text)) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

class NodeSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping instead of failing when no ZooKeeper address or node program is available; ns is
    // filled only after both checks pass, and every node and record below lives under it.
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    ns = uniqueNamespace("settings");
  }
  std::string ns;
};

// Each case feeds one bad value through one of three paths: args on the command line, properties
// added to node.properties, or record written into the node's record before the node starts; error
// is the message expected.
TEST_F(NodeSettingsTest, ABadNumberStopsTheNodeWithAnErrorNamingTheSettingBeforeItRegisters) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string properties;  // more lines of node.properties
    std::string record;      // the node's record, written ahead
    std::string error;
  };
  // For example, range("0", "threads", "1 to 1024") gives: Invalid value "0" for setting threads:
  // expected an integer from 1 to 1024.
  auto range = [](const std::string& value, const std::string& setting, const std::string& bounds) {
    return "Invalid value \"" + value + "\" for setting " + setting + ": expected an integer from " + bounds;
  };
  // Values past any integer type, such as 99999999999999999999, must get the same range message as
  // a merely out-of-range one.
  const std::vector<Case> cases = {
      {"ThreadsZero", {"--threads", "0"}, "", "", range("0", "threads", "1 to 1024")},
      {"ThreadsNotANumber", {"--threads", "abc"}, "", "", range("abc", "threads", "1 to 1024")},
      {"ThreadsTooMany", {"--threads", "99999999999"}, "", "", range("99999999999", "threads", "1 to 1024")},
      {"PortNotANumber", {"--port", "abc"}, "", "", range("abc", "port", "1 to 65535")},
      {"PortOverflows", {"--port", "99999999999999999999"}, "", "",
       range("99999999999999999999", "port", "1 to 65535")},
      {"PortOutOfRange", {"--port", "70000"}, "", "", range("70000", "port", "1 to 65535")},
      {"PortInternalZero", {"--portInternal", "0"}, "", "", range("0", "portInternal", "1 to 65535")},
      {"RetryTimeoutNotANumber", {}, "zookeeperRetryTimeout=abc\n", "",
       range("abc", "zookeeperRetryTimeout", "0 to 2147483647")},
      {"RetryTimeoutOverflows", {}, "zookeeperRetryTimeout=999999999999999999999999999\n", "",
       range("999999999999999999999999999", "zookeeperRetryTimeout", "0 to 2147483647")},
      {"SessionTimeoutZero", {}, "zookeeperTimeout=0\n", "", range("0", "zookeeperTimeout", "1 to 2147483647")},
      {"PrioritiesZero", {}, "", "priorities=0\n", range("0", "priorities", "1 to 1024")},
      {"PrioritiesNegative", {}, "", "priorities=-2\n", range("-2", "priorities", "1 to 1024")},
      {"ThreadsIOZero", {}, "", "threadsIO=0\n", range("0", "threadsIO", "1 to 1024")},
      {"ThreadsProcessingNotANumber", {}, "", "separateIOProcessing=true\nthreadsProcessing=two\n",
       range("two", "threadsProcessing", "1 to 1024")},
      {"DelayNotANumber", {}, "", "delay=1s\n", range("1s", "delay", "-2147483648 to 2147483647")},
      {"FrameLimitBelowARegistration", {}, "", "maxFrameSize=100\n",
       range("100", "maxFrameSize", "4096 to 2147483647")},
      {"RegistrationTimeoutZero", {}, "", "registrationTimeout=0\n",
       range("0", "registrationTimeout", "1 to 2147483647")},
      {"BatchTimeoutNegative", {}, "", "sendingBatchTimeout=-5\n",
       range("-5", "sendingBatchTimeout", "0 to 2147483647")},
  };
  // Created before the loop because cases with a record need it written before their node starts.
  PeerIdentity records("peerRecords", ns);
  // Started together: each ends on its own within moments.
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  for (const Case& c : cases) {
    std::string name = std::string("bad") + c.name;
    // An empty record means the case sets nothing in the node's record.
    if (!c.record.empty()) records.writeNodeRecord(name, c.record);
    NodePlacement placement;
    placement.properties = c.properties;
    // Each node gets its own free loopback port, so nodes started together do not collide on the
    // announced port.
    nodes.emplace_back(new NodeProcess(name, ns, c.args, freeLoopbackPort(), placement));
  }
  // nodes was filled in case order, so nodes[i] belongs to cases[i].
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A node that hangs instead of exiting fails here through timedOut after 20 seconds.
    ProcessResult result = nodes[i]->process().wait(seconds(20));
    std::string log = nodes[i]->log();
    ASSERT_FALSE(result.timedOut) << log;
    // exited is false when a signal ended the process; the signal number and stderr are printed to
    // tell which.
    ASSERT_TRUE(result.exited) << "killed by signal " << result.termSignal << "\n" << result.err;
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    std::vector<std::string> errors = linesWith(log, " ERROR ");
    ASSERT_FALSE(errors.empty()) << log;
    // The message must be in the first ERROR line, so an earlier unrelated ERROR fails the case
    // even if the message follows; it must also reach stderr.
    EXPECT_NE(errors.front().find(c.error), std::string::npos) << log;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    // These texts would mark an uncaught exception or a crash handler; the node must stop through
    // its own error path instead.
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Caught signal"), std::string::npos) << result.err;
    // Neither line may appear: the check must stop the node before it accepts connections or
    // registers.
    EXPECT_EQ(countOf(log, "ready to accept connections"), 0) << log;
    EXPECT_EQ(countOf(log, "Registered node (nodeId) w/ zookeeper"), 0) << log;
  }
}

TEST_F(NodeSettingsTest, AWorkerInANamespaceWithoutAManagerSaysToStartTheManagerFirst) {
  // Started without --managerNode in a namespace where no manager was registered; the node is
  // expected to exit on its own.
  NodeProcess node("lonely", ns);
  ProcessResult result = node.process().wait(seconds(20));
  ASSERT_FALSE(result.timedOut) << node.log();
  ASSERT_TRUE(result.exited) << "killed by signal " << result.termSignal;
  EXPECT_EQ(result.exitStatus, 1);
  // The message names the namespace, so it is built from ns.
  const std::string text =
      "No manager is registered in namespace " + ns + " - start the manager's node first (--managerNode naming it)";
  EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
  // The failure must not be reported as a bad node name.
  EXPECT_EQ(result.err.find("Invalid node name"), std::string::npos) << result.err;
  EXPECT_EQ(countOf(node.log(), "ready to accept connections"), 0);
}

// The server binds to hostInternal:portInternal; the record still tells
// peers host:port (the address a port forwarding maps to it).
TEST_F(NodeSettingsTest, InternalAddressAndPortAreWhereTheServerListens) {
  struct Case {
    const char* name;
    bool internal;  // --hostInternal 127.0.0.1 --portInternal P
    bool otherLoopbackAddressAccepted;
  };
  const Case cases[] = {{"AllInterfacesByDefault", false, true}, {"OnlyTheInternalAddress", true, false}};
  PeerIdentity peer("peerI", ns);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("node") + c.name;
    int announced = freeLoopbackPort();
    // A second free port when internal, so announced and internal differ and a connect to
    // announced must be refused.
    int internal = c.internal ? freeLoopbackPort() : announced;
    std::vector<std::string> args = {"--managerNode", name};
    if (c.internal) args.insert(args.end(), {"--hostInternal", "127.0.0.1", "--portInternal", std::to_string(internal)});
    NodeProcess node(name, ns, args, announced);
    ASSERT_TRUE(node.waitUntilListening()) << node.log();
    EXPECT_EQ(countOf(node.log(), std::string("listening on ") + (c.internal ? "127.0.0.1:" : "0.0.0.0:") +
                                      std::to_string(internal) + " - ready"),
              1)
        << node.log();
    std::unique_ptr<core::util::Config> record(peer.client()->getNodeConfig(name));
    EXPECT_STREQ(record->getValue("host")->getBytes(), "127.0.0.1");
    EXPECT_STREQ(record->getValue("port")->getBytes(), std::to_string(announced).c_str());
    EXPECT_TRUE(accepts("127.0.0.1", internal));
    if (c.internal) EXPECT_FALSE(accepts("127.0.0.1", announced));
    EXPECT_EQ(accepts("127.0.0.2", internal), c.otherLoopbackAddressAccepted);
  }
}

class SeparateProcessingPoolTest : public ScriptedCluster {};

// Without the heartbeat nothing is queued on a separate processing pool at
// start; it must still be there when slices are deployed later.
TEST_F(SeparateProcessingPoolTest, RunsSlicesWithoutTheHeartbeat) {
  const std::string sinkFile = work.path() + "/sink.txt";
  const std::string script =
      "awaitJoin 1\n" + sourceToSinkScript(sinkFile) +
      "deploy nodeB source 0 1\ndeploy nodeB sink 0 2\nawait DeployOperatorSlice_SUCCESS 2\n"
      "launch 2\nawait LaunchOperatorSlice_SUCCESS\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 2\n"
      "awaitProbe 2 100\n"
      "teardown 1\nteardown 2\nawait TeardownOperatorSlice_SUCCESS 2\n"
      "shutDownNode nodeB\nshutDown\n";
  // A processing pool of one thread, separate from IO, and no heartbeat on either node.
  ASSERT_NO_FATAL_FAILURE(
      startCluster(script, "", "separateIOProcessing=true\nthreadsProcessing=1\nperformHeartBeat=false\n"));
  ASSERT_TRUE(scriptDone()) << diagnostics();
  // 100 lines match the 100 events the script's awaitProbe 2 100 waits for before teardown.
  EXPECT_EQ(linesOf(readFile(sinkFile)).size(), 100u) << diagnostics();
  // The heartbeat's log line must be absent from nodeB, showing the slices ran without it.
  EXPECT_EQ(countOf(b->log(), "Heart beat / liveness checker"), 0);
  expectBothExitZero();
}

}  // namespace
}  // namespace corvtest
