// Pieces for tests that run node processes: a node in its own working
// directory (node.properties for the test's namespace, a log file to wait
// on; by default on loopback against the test server, or placed on a host
// of its own through a launcher), a scripted raw peer speaking the node
// protocol over a plain socket, and a coordination identity that makes such
// a peer a running node in the namespace, so that nodes accept its
// registration.
//
// Each object belongs to one test thread.
#ifndef CORVALINTHUS_TESTS_E2E_NODEHARNESS_H_
#define CORVALINTHUS_TESTS_E2E_NODEHARNESS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options/variables_map.hpp>
#include <gtest/gtest.h>

#include "ControlMessage.pb.h"
#include "corvalinthus/Buffer.h"
#include "core/lang/String.h"
#include "core/util/Base64.h"
#include "core/util/Config.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/ZookeeperClient.h"
#include "support/Environment.h"
#include "support/PluginLibraries.h"
#include "support/Process.h"
#include "support/StoredText.h"

namespace corvtest {

using std::chrono::milliseconds;

const char kWelcome[] = "Corvalinthus-Welcome\n";  // with its NUL: 22 bytes
const size_t kWelcomeSize = 22;
const milliseconds kWait{5000};

inline std::string nodeProgram() {
  std::string path = programPath("CorvalinthusDebug");
  return path.empty() ? programPath("Corvalinthus") : path;
}

// Occurrences of needle in text.
// Polls until ready() holds or the timeout passes; false when it ran out.
inline bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

inline int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Where a node process runs. By default it uses the test ZooKeeper server
// and is told its host, 127.0.0.1; a node on a host of its own (a network
// namespace) is started through a launcher and announces the address it
// finds itself.
struct NodePlacement {
  std::string zookeeper;              // "host:port"; empty: the test server
  std::vector<std::string> launcher;  // put before the program, e.g. ip netns exec NAME
  bool loopbackHost = true;           // pass --host 127.0.0.1
  std::string properties;             // more lines of node.properties
};

// One node process with an explicit name, 127.0.0.1, a free port and two
// threads (or as placement and extraArgs say).
class NodeProcess {
 public:
  NodeProcess(const std::string& name, const std::string& ns, std::vector<std::string> extraArgs = {},
              int port = freeLoopbackPort(), const NodePlacement& placement = NodePlacement())
      : name_(name), port_(port), dir_("node-" + name) {
    logFile_ = dir_.path() + "/node.log";
    std::string zookeeper = placement.zookeeper.empty() ? zookeeperAddress() : placement.zookeeper;
    dir_.writeFile("node.properties", "zookeeperHostsList=" + zookeeper + "\nzookeeperNamespace=" + ns +
                                          "\nzookeeperRetryTimeout=2\n" + placement.properties);
    dir_.writeFile("log4cxx.properties", log4cxxProperties(logFile_));
    // A node that hosts the manager and names no manager library loads
    // "./libManager.so" from its working directory: the echoing sample.
    std::string manager = dir_.path() + "/libManager.so";
    if (symlink(exampleLibrary("EchoManager").c_str(), manager.c_str()) != 0) {
      ADD_FAILURE() << "cannot link " << manager;
    }
    std::vector<std::string> argv(placement.launcher);
    argv.insert(argv.end(), {nodeProgram(), "--nodeName", name});
    if (placement.loopbackHost) argv.insert(argv.end(), {"--host", "127.0.0.1"});
    // A test that gives --port or --threads itself replaces the default.
    auto given = [&extraArgs](const char* option) {
      return std::find(extraArgs.begin(), extraArgs.end(), option) != extraArgs.end();
    };
    if (!given("--port")) argv.insert(argv.end(), {"--port", std::to_string(port)});
    if (!given("--threads")) argv.insert(argv.end(), {"--threads", "2"});
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    ProcessOptions options;
    options.workingDirectory = dir_.path();
    process_.reset(new ChildProcess(argv, options));
  }

  bool waitForLog(const std::string& text, milliseconds timeout = kWait) {
    return waitForText(logFile_, text, timeout);
  }
  std::string log() const { return readFile(logFile_); }
  // Waits until the node accepts connections.
  bool waitUntilListening() { return waitForLog("ready to accept connections"); }
  ChildProcess& process() { return *process_; }
  const std::string& name() const { return name_; }
  // The node's working directory, where relative paths of its plug-ins
  // point.
  const std::string& directory() const { return dir_.path(); }
  int port() const { return port_; }

 private:
  std::string name_;
  int port_;
  TempDir dir_;
  std::string logFile_;
  std::unique_ptr<ChildProcess> process_;
};

// A running-node registration in the coordination service without a node
// behind it: a scripted peer claims this name and id. zookeeper names the
// server ("host:port"); empty: the test server.
class PeerIdentity {
 public:
  PeerIdentity(const std::string& name, const std::string& ns, const std::string& zookeeper = std::string())
      : logDir_("peer-zk"), name_(name) {
    if (corvalinthus::Directory::getInstance() == nullptr) corvalinthus::Directory::init();
    setenv("LOGFILEZOOKEEPER", (logDir_.path() + "/zookeeper.log").c_str(), 1);
    config_.setValue("zookeeperHostsList",
                     new core::lang::String(zookeeper.empty() ? zookeeperAddress() : zookeeper));
    config_.setValue("zookeeperNamespace", new core::lang::String(ns));
    nodeName_.reset(new core::lang::String(name));
    client_.reset(new corvalinthus::ZookeeperClient(nullptr, nodeName_.get(), &config_));
    // Its record names a loopback port where nothing listens.
    boost::program_options::variables_map options;
    options.insert({"host", boost::program_options::variable_value(std::string("127.0.0.1"), false)});
    options.insert({"port", boost::program_options::variable_value(std::to_string(freeLoopbackPort()), false)});
    client_->autoConfigureZookeeper(options);
    client_->registerNodeZookeeper();
    id_ = client_->getNodeId(name);
  }
  const std::string& name() const { return name_; }
  int id() const { return id_; }
  // Rewrites the manager record (every node's manager watch fires).
  void setManagerNode(const std::string& nodeName) { client_->setManagerNode(nodeName); }
  // Creates (or merges into) the configuration record of node nodeName;
  // the record lives as long as this identity's session.
  void writeNodeRecord(const std::string& nodeName, std::string text) {
    core::util::Config record(&text[0], nullptr);
    client_->setNodeConfig(nodeName, &record);
  }
  int idOf(const std::string& nodeName) { return client_->getNodeId(nodeName); }
  // This identity's session, for records a test writes as the manager
  // would (operator records vanish with it).
  corvalinthus::ZookeeperClient* client() { return client_.get(); }

 private:
  TempDir logDir_;
  std::string name_;
  core::util::Config config_;
  std::unique_ptr<core::lang::String> nodeName_;
  std::unique_ptr<corvalinthus::ZookeeperClient> client_;
  int id_ = -1;
};

inline ControlMessage registration(const std::string& name, int id, int major = 1, int minor = 7,
                                                 int patch = 3) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_RegisterNodeMessage);
  RegisterNodeMessage* r = message.mutable_registernodemessage();
  r->set_nodename(name);
  r->set_nodeid(id);
  r->set_versionmajor(major);
  r->set_versionminor(minor);
  r->set_versionpatch(patch);
  return message;
}

inline ControlMessage bare(ControlMessage_Type type) {
  ControlMessage message;
  message.set_type(type);
  return message;
}

inline ControlMessage deploy(const std::string& operatorName, int operatorId, int sliceId, int sliceUId, int token) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_DeployOperatorMessage);
  DeployOperatorMessage* m = message.mutable_deployoperatormessage();
  m->set_operatorname(operatorName);
  m->set_operatorid(operatorId);
  m->set_sliceid(sliceId);
  m->set_sliceuid(sliceUId);
  m->set_transactiontoken(token);
  return message;
}

// Stops the process with SIGSTOP and waits until it is stopped (state T),
// so that nothing it does afterwards can have been under way before.
inline bool freezeProcess(ChildProcess& process) {
  process.signal(SIGSTOP);
  return waitUntil(
      [&] {
        std::ifstream in("/proc/" + std::to_string(process.pid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
      },
      kWait);
}

// VmRSS of a process in bytes; -1 when it cannot be read.
inline int64_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A plain socket to a node on 127.0.0.1; reads are bounded by timeouts.
class RawPeer {
 public:
  explicit RawPeer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() { close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool sendWelcome() { return send(std::string(kWelcome, kWelcomeSize)); }
  static std::string frame(const std::string& body) {
    int32_t length = static_cast<int32_t>(body.size());
    std::string bytes(4, '\0');
    memcpy(&bytes[0], &length, 4);  // little-endian on our builds
    return bytes + body;
  }
  bool sendFrame(const ControlMessage& message) { return send(frame(message.SerializeAsString())); }

  // Exactly n bytes, or false on end of stream, error or timeout.
  bool read(size_t n, std::string* out, milliseconds timeout = kWait) {
    out->clear();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out->size() < n) {
      ssize_t got = receive(deadline, n - out->size(), out);
      if (got <= 0) return false;
    }
    return true;
  }
  bool readFrame(ControlMessage* message, std::string* body = nullptr,
                 milliseconds timeout = kWait) {
    std::string header, bytes;
    if (!read(4, &header, timeout)) return false;
    int32_t length;
    memcpy(&length, header.data(), 4);
    if (length < 0 || !read(static_cast<size_t>(length), &bytes, timeout)) return false;
    if (body != nullptr) *body = bytes;
    return message->ParseFromString(bytes);
  }
  // The next frame that is not a performance report, which a node sends
  // the manager's node every performanceMetricsInterval.
  bool readReply(ControlMessage* message) {
    do {
      if (!readFrame(message)) return false;
    } while (message->type() == ControlMessage_Type_PerfMetricMessage);
    return true;
  }
  // Reads the node's welcome and registration.
  bool readGreeting(std::string* welcome, ControlMessage* registration) {
    return read(kWelcomeSize, welcome) && readFrame(registration);
  }
  // True when the node closes the connection within the timeout (bytes
  // that arrive before are skipped).
  bool waitForEnd(milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string skipped;
    for (;;) {
      ssize_t got = receive(deadline, 4096, &skipped);
      if (got == kTimedOut) return false;
      if (got <= 0) return true;
    }
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Appends up to max bytes that arrive before the deadline: their count,
  // 0 or -1 when the stream ended (orderly or by a reset), kTimedOut when
  // nothing came.
  ssize_t receive(std::chrono::steady_clock::time_point deadline, size_t max, std::string* out) {
    int left = static_cast<int>(
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return kTimedOut;
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, max), 0);
    if (got > 0) out->append(chunk, static_cast<size_t>(got));
    return got;
  }

  static const ssize_t kTimedOut = -2;
  int fd_ = -1;
  bool connected_ = false;
};

// The registration a node sends on a new connection to port (after the
// welcome); the connection is closed again.
inline bool greetingOf(int port, RegisterNodeMessage* greeting) {
  RawPeer peer(port);
  std::string welcome;
  ControlMessage message;
  if (!peer.connected() || !peer.sendWelcome() || !peer.readGreeting(&welcome, &message)) return false;
  *greeting = message.registernodemessage();
  return true;
}

// Makes the identity the manager's node of its namespace, the only node
// whose requests steer a node, and waits until node has seen it (at once
// when it has already).
inline bool becomeManager(NodeProcess& node, PeerIdentity& identity) {
  const std::string line = "Current/new manager is hosted on node " + identity.name();
  if (node.log().find(line) == std::string::npos) identity.setManagerNode(identity.name());
  return node.waitForLog(line);
}

// Registers a raw peer with the node on port, makes it the manager's node
// and asks the node to shut down; answers the node's close request. True
// when the node then ended with exit status 0.
inline bool shutDownThroughPeer(NodeProcess& node, PeerIdentity& identity, std::string* why) {
  RawPeer peer(node.port());
  std::string welcome;
  ControlMessage greeting, answer;
  if (!peer.connected() || !peer.sendWelcome() || !peer.readGreeting(&welcome, &greeting)) {
    *why = "no greeting";
    return false;
  }
  peer.sendFrame(registration(identity.name(), identity.id()));
  if (!node.waitForLog("Registered connection to node " + identity.name())) {
    *why = "peer not registered";
    return false;
  }
  if (!becomeManager(node, identity)) {
    *why = "peer not taken for the manager's node";
    return false;
  }
  peer.sendFrame(bare(ControlMessage_Type_ShutDownNodeMessage));
  if (!peer.readReply(&answer) || answer.type() != ControlMessage_Type_CloseConnectionMessage) {
    *why = "no close request";
    return false;
  }
  peer.sendFrame(bare(ControlMessage_Type_CloseConnectionMessage));
  ProcessResult result = node.process().wait(kWait);
  if (result.timedOut || !result.exited || result.exitStatus != 0) {
    *why = "node did not exit 0: " + result.err;
    return false;
  }
  return true;
}

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_E2E_NODEHARNESS_H_
