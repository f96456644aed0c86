// Three nodes on hosts of their own: each runs in a network namespace of
// this test (a veth pair into a bridge of the test, a private address from
// 10.231.0.0/16), is started without --host and so announces the address of
// its own interface, and reaches a ZooKeeper server of this test bound to the
// bridge's address. A pipeline crosses two of the hosts; then one host's link
// is cut while its node keeps running. With useZookeeperForFailureDetection
// the survivors treat the silent node as lost once its session expires (and
// the manager hears of it); without the setting nobody notices.
//
// Nothing leaves the machine: the only addresses are the test's own ones on
// its bridge and loopback. Namespaces, veths and the bridge carry names
// unique to the run and are removed when the test ends, whatever its
// outcome. Where the machine does not allow network namespaces (not root, no
// ip program, creation refused), the cases are skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/Config.h"
#include "e2e/NodeHarness.h"
#include "e2e/PrivateZookeeper.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

using std::chrono::seconds;

std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Hosts of their own for count nodes: one network namespace each, joined
// by veth pairs to one bridge that holds the subnet's first address. Owns
// everything it created and removes it in its destructor.
class SeparateHosts {
 public:
  explicit SeparateHosts(int count) : ip_(ipProgram()) {
    if (geteuid() != 0) {
      unavailable_ = "network namespaces need root";
      return;
    }
    if (ip_.empty()) {
      unavailable_ = "no ip program";
      return;
    }
    std::random_device device;
    char id[16];
    snprintf(id, sizeof id, "%04x%02x", static_cast<unsigned>(getpid()) & 0xffff, device() & 0xff);
    id_ = id;
    if (!chooseSubnet()) return;
    bridge_ = "cvb" + id_;
    for (int i = 0; i < count; ++i) {
      std::string index = std::to_string(i);
      std::string ns = "corvtest-" + id_ + "-" + index;
      if (!run({"netns", "add", ns})) return;
      namespaces_.push_back(ns);
    }
    if (!run({"link", "add", bridge_, "type", "bridge"})) return;
    bridgeCreated_ = true;
    if (!run({"addr", "add", bridgeAddress() + "/24", "dev", bridge_}) || !run({"link", "set", bridge_, "up"})) return;
    for (int i = 0; i < count; ++i) {
      std::string hostSide = hostSideName(i), inside = "cvp" + id_ + std::to_string(i);
      if (!run({"link", "add", hostSide, "type", "veth", "peer", "name", inside})) return;
      hostSides_.push_back(hostSide);
      if (!run({"link", "set", inside, "netns", namespaces_[i]}) ||
          !run({"link", "set", hostSide, "master", bridge_}) || !run({"link", "set", hostSide, "up"}) ||
          !run({"-n", namespaces_[i], "addr", "add", address(i) + "/24", "dev", inside}) ||
          !run({"-n", namespaces_[i], "link", "set", inside, "up"}) ||
          !run({"-n", namespaces_[i], "link", "set", "lo", "up"})) {
        return;
      }
    }
    ready_ = true;
  }

  ~SeparateHosts() {
    // A veth pair goes with either end; the namespaces' own ends go with
    // them.
    for (const std::string& hostSide : hostSides_) run({"link", "del", hostSide}, false);
    for (const std::string& ns : namespaces_) run({"netns", "del", ns}, false);
    if (bridgeCreated_) run({"link", "del", bridge_}, false);
  }

  SeparateHosts(const SeparateHosts&) = delete;
  SeparateHosts& operator=(const SeparateHosts&) = delete;

  // Empty when every host is set up; else why not.
  const std::string& unavailable() const { return unavailable_; }
  bool ready() const { return ready_; }

  std::string bridgeAddress() const { return subnet_ + "1"; }
  std::string address(int i) const { return subnet_ + std::to_string(10 + i); }
  // The argv prefix that runs a program on host i.
  std::vector<std::string> launcher(int i) const { return {ip_, "netns", "exec", namespaces_[i]}; }
  // Takes host i's link down; what runs there keeps running, unheard.
  bool cut(int i) { return run({"link", "set", hostSideName(i), "down"}); }
  const std::string& failure() const { return failure_; }

 private:
  std::string hostSideName(int i) const { return "cvh" + id_ + std::to_string(i); }

  // A /24 of 10.231.0.0/16 that no interface of the machine uses yet, so
  // parallel runs do not share one.
  bool chooseSubnet() {
    ProcessResult listing = runProcess({ip_, "-4", "-o", "addr", "show"});
    if (!listing.exited || listing.exitStatus != 0) {
      unavailable_ = "ip cannot list the addresses: " + trimmed(listing.err);
      return false;
    }
    int start = static_cast<int>(getpid() % 200);
    for (int k = 0; k < 200; ++k) {
      std::string candidate = "10.231." + std::to_string(20 + (start + k) % 200) + ".";
      if (listing.out.find(" " + candidate) == std::string::npos) {
        subnet_ = candidate;
        return true;
      }
    }
    unavailable_ = "no free subnet in 10.231.0.0/16";
    return false;
  }

  // Runs ip with args; during set-up a failure makes the hosts unavailable
  // (the machine refuses them), later it is reported through failure().
  bool run(const std::vector<std::string>& args, bool report = true) {
    std::vector<std::string> argv{ip_};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = runProcess(argv);
    if (result.exited && result.exitStatus == 0) return true;
    if (!report) return false;
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    std::string text = command + " failed: " + trimmed(result.err);
    if (ready_) {
      failure_ = text;
    } else {
      unavailable_ = "network namespaces not available here: " + text;
    }
    return false;
  }

  std::string ip_;
  std::string id_;      // unique to the run: in every name created
  std::string subnet_;  // "10.231.N."
  std::string bridge_;
  bool bridgeCreated_ = false;
  std::vector<std::string> namespaces_;
  std::vector<std::string> hostSides_;
  bool ready_ = false;
  std::string unavailable_;
  std::string failure_;
};

struct HostsCase {
  const char* name;
  bool detect;  // useZookeeperForFailureDetection in every node's record
};

void PrintTo(const HostsCase& c, std::ostream* os) { *os << c.name; }

const char* const kNodes[] = {"nodeA", "nodeB", "nodeC"};
const int kSilent = 2;  // nodeC's link is cut
const int kEvents = 200;

class SeparateHostsTest : public testing::TestWithParam<HostsCase> {
 protected:
  void SetUp() override {
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    hosts.reset(new SeparateHosts(3));
    if (!hosts->ready()) GTEST_SKIP() << hosts->unavailable();
    zookeeper.reset(new PrivateZookeeper(hosts->bridgeAddress()));
    ASSERT_FALSE(zookeeper->address().empty()) << zookeeper->startOutput();
    ns = uniqueNamespace("hosts");
    output = work.path() + "/output.txt";
    sinkFile = work.path() + "/sink.txt";
  }

  void TearDown() override {
    // The nodes go before their server and their hosts.
    for (auto& node : nodes) node.reset();
    records.reset();
    zookeeper.reset();
    hosts.reset();
  }

  // nodeA hosts the scripted manager: it waits for the other two, puts a
  // source on nodeB and its sink on nodeC, and lets the source's events
  // flow from one host to the other.
  void startCluster() {
    const std::string script =
        "awaitJoin 2\n"
        "createOperator source libraryPath=" + exampleLibrary("KeyedSource") +
        " layerType=noorder slices=1 timerInterval=0 parameters=keyCount=10,payloadSize=24,count=" +
        std::to_string(kEvents) + ",batch=10\n"
        "createOperator sink libraryPath=" + exampleLibrary("RecordingSink") +
        " layerType=noorder slices=1 parameters=file=" + sinkFile + ",mode=lines\n"
        "await CreateOperator_SUCCESS 2\n"
        "wire source sink\nawait WireOperator_SUCCESS\n"
        "deploy nodeB source 0 1\ndeploy nodeC sink 0 2\nawait DeployOperatorSlice_SUCCESS 2\n"
        "launch 2\nawait LaunchOperatorSlice_SUCCESS\nlaunch 1\nawait LaunchOperatorSlice_SUCCESS 2\n"
        "awaitProbe 2 " + std::to_string(kEvents) + "\n";
    std::string parameters =
        "script=" + work.writeFile("script.txt", script) + "\noutput=" + output + "\ntimeout=30000\n";
    std::string detect = std::string("useZookeeperForFailureDetection=") + (GetParam().detect ? "true" : "false");
    records.reset(new PeerIdentity("peerRecords", ns, zookeeper->address()));
    records->writeNodeRecord("nodeA", detect + "\nmanagerLibrary=" + exampleLibrary("ScriptedManager") +
                                          "\nmanagerParameters=" + storedParameters(parameters) + "\n");
    for (int i = 1; i < 3; ++i) records->writeNodeRecord(kNodes[i], detect + "\n");

    for (int i = 0; i < 3; ++i) {
      NodePlacement placement;
      placement.zookeeper = zookeeper->address();
      placement.launcher = hosts->launcher(i);
      placement.loopbackHost = false;
      // A short session, so a silent node's expires within seconds.
      placement.properties = "zookeeperTimeout=2000\n";
      std::vector<std::string> extra;
      if (i == 0) extra = {"--managerNode", "nodeA"};
      // Every host has its own port 20000.
      nodes[i].reset(new NodeProcess(kNodes[i], ns, extra, 20000, placement));
      ASSERT_TRUE(nodes[i]->waitForLog("ready to accept connections", seconds(15))) << nodes[i]->log();
    }
  }

  std::string diagnostics() {
    std::string text = "manager output:\n" + readFile(output);
    for (int i = 0; i < 3; ++i) {
      if (nodes[i]) text += "\n" + std::string(kNodes[i]) + ":\n" + tail(nodes[i]->log());
    }
    return text;
  }

  static std::string tail(const std::string& log, size_t count = 30) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("Heart beat") == std::string::npos) lines.push_back(line);
    }
    std::string out;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }

  bool listedAsRunning(int id) {
    for (int running : records->client()->getNodeIdList()) {
      if (running == id) return true;
    }
    return false;
  }

  std::unique_ptr<SeparateHosts> hosts;
  std::unique_ptr<PrivateZookeeper> zookeeper;
  std::string ns;
  TempDir work{"hosts"};
  std::string output;
  std::string sinkFile;
  std::unique_ptr<PeerIdentity> records;  // holds the nodes' records
  std::unique_ptr<NodeProcess> nodes[3];
};

TEST_P(SeparateHostsTest, ASilentHostIsLostWhenItsSessionExpires) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  ASSERT_TRUE(waitForText(output, "script done", seconds(60))) << diagnostics();
  ASSERT_EQ(readFile(output).find("timeout "), std::string::npos) << diagnostics();

  // Each node announced its own host's address.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kNodes[i]);
    std::unique_ptr<core::util::Config> record(records->client()->getNodeConfig(kNodes[i]));
    core::lang::String* host = record->getValue("host");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->getBytes(), hosts->address(i));
  }
  // The manager's node knows both others; the source's node and the sink's
  // node know each other; every event crossed from one host to the other.
  for (const char* line : {"Registered connection to node nodeB", "Registered connection to node nodeC"}) {
    EXPECT_TRUE(nodes[0]->waitForLog(line)) << diagnostics();
  }
  EXPECT_TRUE(nodes[1]->waitForLog("Registered connection to node nodeC")) << diagnostics();
  EXPECT_TRUE(nodes[2]->waitForLog("Registered connection to node nodeB")) << diagnostics();
  EXPECT_EQ(countOf(readFile(sinkFile), "\n"), kEvents);

  const int silentId = records->idOf(kNodes[kSilent]);
  const std::string lost = "Lost node w/ nodeId: " + std::to_string(silentId) + " (notified through zookeeper).";
  const std::string leave = "leave nodeC " + std::to_string(silentId);
  ASSERT_TRUE(hosts->cut(kSilent)) << hosts->failure();

  if (GetParam().detect) {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(kNodes[i]);
      EXPECT_TRUE(nodes[i]->waitForLog(lost, seconds(30))) << diagnostics();
      EXPECT_TRUE(nodes[i]->waitForLog("Unregistered connection to node: nodeC")) << diagnostics();
    }
    EXPECT_TRUE(waitForText(output, leave, seconds(10))) << diagnostics();
  } else {
    // The session expires all the same...
    bool expired = false;
    for (int k = 0; k < 300 && !expired; ++k) {
      expired = !listedAsRunning(silentId);
      if (!expired) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(expired) << diagnostics();
    // ... but the survivors keep the silent node registered.
    EXPECT_FALSE(nodes[0]->waitForLog("Unregistered connection to node: nodeC", seconds(3))) << diagnostics();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(countOf(nodes[i]->log(), "(notified through zookeeper)."), 0) << diagnostics();
      EXPECT_EQ(countOf(nodes[i]->log(), "Unregistered connection to node"), 0) << diagnostics();
    }
    EXPECT_EQ(readFile(output).find(leave), std::string::npos) << diagnostics();
  }

  // The silent node never learnt anything; it is ended here. The survivors
  // run on.
  nodes[kSilent]->process().signal(SIGKILL);
  EXPECT_FALSE(nodes[kSilent]->process().wait(seconds(10)).timedOut);
  EXPECT_TRUE(nodes[0]->process().running());
  EXPECT_TRUE(nodes[1]->process().running());
}

INSTANTIATE_TEST_SUITE_P(Settings, SeparateHostsTest,
                         testing::Values(HostsCase{"WithDetection", true}, HostsCase{"WithoutDetection", false}),
                         [](const testing::TestParamInfo<HostsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvtest
