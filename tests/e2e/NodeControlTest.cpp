// A worker node process driven over the node protocol by a raw peer that
// the worker takes for the manager's node: the peer registers, the manager
// record is pointed at it, and from then on it sends slice control
// requests and reads the action completions the worker answers them with.
// Operators are the sample plug-ins; their records are written by the
// peer's coordination session, as the manager's node would.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/Config.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/ZookeeperClient.h"
#include "e2e/NodeHarness.h"
#include "support/FullListener.h"
#include "support/PluginLibraries.h"
#include "support/StoredText.h"

namespace corvtest {
namespace {

// Threads of a process, from /proc.
int threadCount(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// The level of the first line of a node log ("%d %-5p ...") holding text;
// "" when there is none.
std::string levelOf(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return "";
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::istringstream line(log.substr(start, at - start));
  std::string date, time, level;
  line >> date >> time >> level;
  return level;
}

ControlMessage remove(int operatorId, int sliceId, int sliceUId, int token) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_RemoveOperatorMessage);
  RemoveOperatorMessage* m = message.mutable_removeoperatormessage();
  m->set_operatorid(operatorId);
  m->set_sliceid(sliceId);
  m->set_sliceuid(sliceUId);
  m->set_transactiontoken(token);
  return message;
}

ControlMessage launch(bool start, int operatorId, int sliceId, int sliceUId, int mode, int token) {
  ControlMessage message;
  if (start) {
    message.set_type(ControlMessage_Type_LaunchOperatorMessage);
    LaunchOperatorMessage* m = message.mutable_launchoperatormessage();
    m->set_operatorid(operatorId);
    m->set_sliceid(sliceId);
    m->set_sliceuid(sliceUId);
    m->set_mode(static_cast<LaunchOperatorMessage_Mode>(mode));
    m->set_transactiontoken(token);
  } else {
    message.set_type(ControlMessage_Type_TearDownOperatorMessage);
    TearDownOperatorMessage* m = message.mutable_teardownoperatormessage();
    m->set_operatorid(operatorId);
    m->set_sliceid(sliceId);
    m->set_sliceuid(sliceUId);
    m->set_mode(static_cast<TearDownOperatorMessage_Mode>(mode));
    m->set_transactiontoken(token);
  }
  return message;
}

struct SliceAddress {
  std::string nodeName;
  int nodeId;
  std::string operatorName;
  int operatorId;
  int sliceId;
  int sliceUId;
};

ControlMessage wire(bool eventOrState, bool wireOrUnwire, const SliceAddress& src, const SliceAddress& dest,
                    int token) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_WireOperatorMessage);
  WireOperatorMessage* m = message.mutable_wireoperatormessage();
  m->set_eventorstate(eventOrState);
  m->set_wireorunwire(wireOrUnwire);
  m->set_nodenamesrc(src.nodeName);
  m->set_nodeidsrc(src.nodeId);
  m->set_operatornamesrc(src.operatorName);
  m->set_operatoridsrc(src.operatorId);
  m->set_sliceidsrc(src.sliceId);
  m->set_sliceuidsrc(src.sliceUId);
  m->set_nodenamedest(dest.nodeName);
  m->set_nodeiddest(dest.nodeId);
  m->set_operatornamedest(dest.operatorName);
  m->set_operatoriddest(dest.operatorId);
  m->set_sliceiddest(dest.sliceId);
  m->set_sliceuiddest(dest.sliceUId);
  m->set_transactiontoken(token);
  return message;
}

ControlMessage updateParameter(int nodeId, int operatorId, int sliceId, int sliceUId, const std::string& key,
                               const std::string& value) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_UpdateParameterMessage);
  UpdateParameterMessage* m = message.mutable_updateparametermessage();
  m->set_nodename("worker");
  m->set_nodeid(nodeId);
  m->set_operatorid(operatorId);
  m->set_sliceid(sliceId);
  m->set_sliceuid(sliceUId);
  m->set_key(key);
  m->set_value(value);
  return message;
}

std::string tuple(const SliceAddress& a) {
  return "(" + a.nodeName + "/" + a.operatorName + "/" + std::to_string(a.sliceId) + "/" +
         std::to_string(a.sliceUId) + ")";
}

class NodeControlTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    if (nodeProgram().empty()) GTEST_SKIP() << "node program not built";
    if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    ns = uniqueNamespace("ctl");
    manager.reset(new PeerIdentity("mgr", ns));
    worker.reset(new NodeProcess("worker", ns, {"--managerNode", "worker"}));
    ASSERT_TRUE(worker->waitUntilListening()) << worker->log();
    workerId = manager->idOf("worker");
    peer.reset(new RawPeer(worker->port()));
    std::string welcome;
    ControlMessage greeting;
    ASSERT_TRUE(peer->sendWelcome());
    ASSERT_TRUE(peer->readGreeting(&welcome, &greeting));
    ASSERT_TRUE(peer->sendFrame(registration(manager->name(), manager->id())));
    ASSERT_TRUE(worker->waitForLog("Registered connection to node mgr")) << worker->log();
    // The worker gives up the manager role and answers to the peer.
    manager->setManagerNode("mgr");
    ASSERT_TRUE(worker->waitForLog("Current/new manager is hosted on node mgr")) << worker->log();
  }

  void TearDown() override {
    if (peer == nullptr || !worker->process().running()) return;
    peer->sendFrame(bare(ControlMessage_Type_ShutDownNodeMessage));
    ControlMessage frame;
    while (peer->readFrame(&frame) && frame.type() != ControlMessage_Type_CloseConnectionMessage) {
    }
    peer->sendFrame(bare(ControlMessage_Type_CloseConnectionMessage));
    ProcessResult result = worker->process().wait(kWait);
    EXPECT_FALSE(result.timedOut) << worker->log();
    EXPECT_EQ(result.exitStatus, 0) << tailOf(worker->log()) << "\nstandard error:\n" << result.err;
  }

  // Writes the operator's record; returns its id.
  int createOperator(const std::string& name, const std::string& library, const std::string& more = "") {
    std::string text = "libraryPath=" + library + "\n" +
                       (more.find("logging=") == std::string::npos ? "logging=0\n" : "") + more;
    core::util::Config config(&text[0], nullptr);
    manager->client()->registerOperator(name, &config, -1);
    std::string known = name;
    return corvalinthus::Directory::getInstance()->getOperatorId(&known[0]);
  }

  // The next completion the worker sends (other reports are skipped).
  bool nextCompletion(ActionCompletedMessage* completion, milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    ControlMessage frame;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !peer->readFrame(&frame, nullptr, left)) return false;
      if (frame.type() == ControlMessage_Type_ActionCompletedMessage) {
        *completion = frame.actioncompletedmessage();
        return true;
      }
    }
  }

  // Sends the request and expects the answer for its token.
  void expectAnswer(const ControlMessage& request, int token, bool success, const std::string& payload) {
    ASSERT_TRUE(peer->sendFrame(request));
    ActionCompletedMessage completion;
    ASSERT_TRUE(nextCompletion(&completion, milliseconds(10000))) << worker->log();
    EXPECT_EQ(completion.transactiontoken(), token);
    EXPECT_EQ(completion.result(), success ? ActionCompletedMessage_Result_SUCCESS : ActionCompletedMessage_Result_FAILED);
    EXPECT_EQ(completion.payload(), payload) << worker->log();
  }

  std::string ns;
  std::unique_ptr<PeerIdentity> manager;
  std::unique_ptr<NodeProcess> worker;
  int workerId = -1;
  std::unique_ptr<RawPeer> peer;
};

TEST_F(NodeControlTest, RemovingTheLastSliceDropsTheOperatorAndARedeployLoadsItAgain) {
  int a = createOperator("opA", exampleLibrary("TracedOperator"), "slices=2\n");
  const std::string on = " on node: worker";
  expectAnswer(deploy("opA", a, 0, 1, 1), 1, true, "Deployed operator slice opA - sliceId: 0 - sliceUId: 1" + on);
  expectAnswer(deploy("opA", a, 1, 2, 2), 2, true, "Deployed operator slice opA - sliceId: 1 - sliceUId: 2" + on);
  expectAnswer(remove(a, 0, 1, 3), 3, true, "Removed operator slice opA - sliceId: 0 - sliceUId: 1" + on);
  // One slice left: the container stays.
  EXPECT_EQ(countOf(worker->log(), "Removed operator opA"), 0) << worker->log();
  expectAnswer(remove(a, 1, 2, 4), 4, true, "Removed operator slice opA - sliceId: 1 - sliceUId: 2" + on);
  EXPECT_EQ(countOf(worker->log(), "Removed operator opA - TxToken: 4"), 1) << worker->log();
  // Gone with the container: the slices' uids lead nowhere.
  expectAnswer(launch(true, a, 1, 2, LaunchOperatorMessage_Mode_All, 5), 5, false,
               "No operator found with operatorId: opA - sliceId: 1 - sliceUId: 2" + on);
  expectAnswer(remove(a, 1, 2, 6), 6, false, "No operator found with operatorId: opA" + on);

  expectAnswer(deploy("opA", a, 0, 7, 7), 7, true, "Deployed operator slice opA - sliceId: 0 - sliceUId: 7" + on);
  EXPECT_EQ(countOf(worker->log(), "Deployed operator opA\n"), 2) << worker->log();
}

TEST_F(NodeControlTest, AFailedDeployAnswersFailedAndLeavesNoContainer) {
  struct Case {
    const char* name;
    std::string library;
    std::string more;    // further operator parameters
    std::string reason;  // what the failure's reason begins with
  };
  const std::vector<Case> cases = {
      {"MissingLibrary", examplesDir() + "/libNoSuchOperator.so", "", "Error while loading operator: "},
      {"VersionMismatch", exampleLibrary("TracedOperatorMajor"), "", "Operator/Corvalinthus version (major) mismatch"},
      // The logging layer's storage back end is loaded with the container.
      {"EventLogging", exampleLibrary("TracedOperator"),
       "logging=1\nstorageLibrary=" + examplesDir() + "/libNoSuchStorage.so\n", "Error while loading storage: "},
  };
  int token = 100;
  int uid = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("op") + c.name;
    int id = createOperator(name, c.library, c.more);
    ++uid;
    ASSERT_TRUE(peer->sendFrame(deploy(name, id, 0, uid, ++token)));
    ActionCompletedMessage completion;
    ASSERT_TRUE(nextCompletion(&completion)) << worker->log();
    EXPECT_EQ(completion.transactiontoken(), token);
    EXPECT_EQ(completion.result(), ActionCompletedMessage_Result_FAILED);
    const std::string head = "Failed to deploy operator slice " + name + " - sliceId: 0 - sliceUId: " +
                             std::to_string(uid) + " on node: worker - Reason: " + c.reason;
    EXPECT_EQ(completion.payload().compare(0, head.size(), head), 0) << completion.payload();
    // Nothing is filed under the uid.
    ++token;
    expectAnswer(launch(true, id, 0, uid, LaunchOperatorMessage_Mode_All, token), token, false,
                 "No operator found with operatorId: " + name + " - sliceId: 0 - sliceUId: " + std::to_string(uid) +
                     " on node: worker");
    ++token;
    expectAnswer(remove(id, 0, uid, token), token, false, "No operator found with operatorId: " + name + " on node: worker");
  }
  // The object failed its check after the library loaded: its container
  // was made and removed again.
  EXPECT_EQ(countOf(worker->log(), "Removed operator opVersionMismatch\n"), 1) << worker->log();
  EXPECT_TRUE(worker->process().running());
}

// Whatever a plug-in throws while its slice is deployed (a std::exception
// or any other value, from its factory, version, init, stateInit, its
// partitioner's or its storage library's set-up) fails that deploy with the
// text and files nothing: the node goes on answering, and the same uid
// takes a good deploy.
TEST_F(NodeControlTest, APlugInThrowingAtDeployFailsTheDeployAndTheUidCanBeDeployedAgain) {
  const std::string library = exampleLibrary("ThrowingOperator");
  struct Case {
    const char* name;
    std::string more;    // further operator parameters
    std::string reason;  // the exception's text
  };
  const std::vector<Case> cases = {
      {"Factory", "operatorInstanceMethodName=throwingInstance\n", "factory refused"},
      {"Version", "operatorInstanceMethodName=throwingVersionInstance\n", "unknown exception"},
      {"Init", "parameters=" + storedParameters("throw=init") + "\n", "init refused"},
      {"StateInit", "stateAccessBuckets=2\nparameters=" + storedParameters("throw=stateInit") + "\n",
       "stateInit refused"},
      {"Partitioner", "partitionerLibrary=" + library + "\n", "partitioner refused"},
      {"Storage", "logging=1\nstorageLibrary=" + library + "\n", "storage refused"},
  };
  int good = createOperator("opGood", exampleLibrary("TracedOperator"));
  int token = 200;
  int uid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("opThrow") + c.name;
    int id = createOperator(name, library, c.more);
    ++uid;
    ++token;
    expectAnswer(deploy(name, id, 0, uid, token), token, false,
                 "Failed to deploy operator slice " + name + " - sliceId: 0 - sliceUId: " + std::to_string(uid) +
                     " on node: worker - Reason: " + c.reason);
    const std::string at = " - sliceId: 0 - sliceUId: " + std::to_string(uid) + " on node: worker";
    ++token;
    expectAnswer(launch(true, id, 0, uid, LaunchOperatorMessage_Mode_All, token), token, false,
                 "No operator found with operatorId: " + name + at);
    ++token;
    expectAnswer(deploy("opGood", good, 0, uid, token), token, true, "Deployed operator slice opGood" + at);
    ++token;
    expectAnswer(remove(good, 0, uid, token), token, true, "Removed operator slice opGood" + at);
  }
  EXPECT_TRUE(worker->process().running());
}

// A request whose handling throws outside any plug-in call site (here the
// downstream operator's partitioner, set up by the wiring) is answered
// FAILED with the text; the slice lock is free again and the connection is
// read on.
TEST_F(NodeControlTest, ARequestThatThrowsIsAnsweredFailedAndTheNodeGoesOn) {
  int src = createOperator("opWireSrc", exampleLibrary("TracedOperator"));
  int dst = createOperator("opWireDst", exampleLibrary("ThrowingOperator"),
                           "partitionerLibrary=" + exampleLibrary("ThrowingOperator") + "\n");
  expectAnswer(deploy("opWireSrc", src, 0, 1, 1), 1, true,
               "Deployed operator slice opWireSrc - sliceId: 0 - sliceUId: 1 on node: worker");
  SliceAddress from{"worker", workerId, "opWireSrc", src, 0, 1};
  SliceAddress to{"mgr", manager->id(), "opWireDst", dst, 0, 2};
  expectAnswer(wire(true, true, from, to, 2), 2, false, "Request failed on node: worker - Reason: partitioner refused");
  // Both need the write side of the slice lock.
  expectAnswer(deploy("opWireSrc", src, 0, 3, 3), 3, true,
               "Deployed operator slice opWireSrc - sliceId: 0 - sliceUId: 3 on node: worker");
  expectAnswer(remove(src, 0, 3, 4), 4, true, "Removed operator slice opWireSrc - sliceId: 0 - sliceUId: 3 on node: worker");
}

// An operator's exception in an adapter callback ends the node: one ERROR
// line naming the operator, the slice uid, the call and the text, exit
// status 1, and no abort.
TEST_F(NodeControlTest, AnAdapterCallbackThrowingEndsTheNodeWithOneErrorLine) {
  int port = freeLoopbackPort();
  int a = createOperator("opAdapter", exampleLibrary("ThrowingOperator"),
                         "timerInterval=0\nparameters=" +
                             storedParameters("throw=onReadAdapter port=" + std::to_string(port)) + "\n");
  expectAnswer(deploy("opAdapter", a, 0, 1, 1), 1, true,
               "Deployed operator slice opAdapter - sliceId: 0 - sliceUId: 1 on node: worker");
  expectAnswer(launch(true, a, 0, 1, LaunchOperatorMessage_Mode_All, 2), 2, true,
               "Launching operator opAdapter Mode (All) - sliceId: 0 - sliceUId: 1 on node: worker");
  // The slice listens once it has generated.
  std::unique_ptr<RawPeer> external;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    external.reset(new RawPeer(port));
    if (external->connected() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(external->connected()) << worker->log();
  ASSERT_TRUE(external->send("abcd"));

  ProcessResult result = worker->process().wait(kWait);
  ASSERT_FALSE(result.timedOut) << worker->log();
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 1);
  const std::string line = "Operator opAdapter - sliceUId: 1 - onReadAdapter failed: onReadAdapter refused";
  std::string log = worker->log();
  EXPECT_EQ(countOf(log, line), 1) << log;
  EXPECT_EQ(levelOf(log, line), "ERROR");
  EXPECT_EQ(log.find("Caught signal"), std::string::npos) << log;
}

TEST_F(NodeControlTest, LaunchAndTearDownRunTheModesInOrder) {
  int l = createOperator("opL", exampleLibrary("TracedOperator"));
  expectAnswer(deploy("opL", l, 0, 1, 1), 1, true, "Deployed operator slice opL - sliceId: 0 - sliceUId: 1 on node: worker");
  struct Case {
    int mode;
    const char* modeName;
    std::vector<std::string> types;  // in call order
  };
  const std::vector<Case> cases = {
      {LaunchOperatorMessage_Mode_All, "All", {"GENERATE", "CONSUME", "PROCESS"}},
      {LaunchOperatorMessage_Mode_Generate, "Generate", {"GENERATE"}},
      {LaunchOperatorMessage_Mode_Consume, "Consume", {"CONSUME"}},
      {LaunchOperatorMessage_Mode_Process, "Process", {"PROCESS"}},
  };
  int token = 1;
  for (const Case& c : cases) {
    for (bool start : {true, false}) {
      SCOPED_TRACE(std::string(c.modeName) + (start ? " launch" : " tear-down"));
      const std::string verb = start ? "started" : "stopped";
      size_t from = worker->log().size();
      ++token;
      if (start) {
        expectAnswer(launch(true, l, 0, 1, c.mode, token), token, true,
                     std::string("Launching operator opL Mode (") + c.modeName +
                         ") - sliceId: 0 - sliceUId: 1 on node: worker");
      } else {
        expectAnswer(launch(false, l, 0, 1, c.mode, token), token, true,
                     "Tearing down operator opL - sliceId: 0 - sliceUId: 1 on node: worker");
        EXPECT_NE(worker->log().find(std::string("Tearing down operator opL Mode (") + c.modeName +
                                         ") - sliceId: 0 - sliceUId: 1",
                                     from),
                  std::string::npos);
      }
      std::string log = worker->log().substr(from);
      EXPECT_EQ(countOf(log, verb + " slice w/ mode"), static_cast<int>(c.types.size())) << log;
      size_t at = 0;
      for (const std::string& type : c.types) {
        size_t next = log.find(verb + " slice w/ mode " + type, at);
        ASSERT_NE(next, std::string::npos) << type << "\n" << log;
        at = next;
      }
    }
  }
}

TEST_F(NodeControlTest, WiringOnANodeHoldingNeitherSliceIsAnsweredAtOnce) {
  int mgrId = manager->id();
  SliceAddress src{"mgr", mgrId, "opX", 801, 0, 10};
  SliceAddress dest{"mgr", mgrId, "opY", 802, 1, 11};
  const std::string pair = tuple(src) + " - " + tuple(dest);
  struct Case {
    bool eventOrState;
    bool wireOrUnwire;
    std::string flow;
  };
  const std::vector<Case> cases = {{true, true, "Wiring (event-flow) "},
                                   {true, false, "Wiring (event-flow) "},
                                   {false, true, "Wiring (state-flow) "},
                                   {false, false, "Wiring (state-flow) "}};
  int token = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow + (c.wireOrUnwire ? "wire" : "unwire"));
    ++token;
    expectAnswer(wire(c.eventOrState, c.wireOrUnwire, src, dest, token), token, true,
                 c.flow + pair + " completed on node: worker");
  }
  // The source here and the destination on a node already connected.
  SliceAddress local{"worker", workerId, "opX", 801, 0, 12};
  ++token;
  expectAnswer(wire(true, true, local, dest, token), token, true,
               "Wiring (event-flow) " + tuple(local) + " - " + tuple(dest) + " completed on node: worker");
}

TEST_F(NodeControlTest, WiringToAnUnreachableNodeFailsAndTheNodeGoesOn) {
  // A running node whose record names a loopback port where nothing
  // listens.
  PeerIdentity ghost("ghost", ns);
  SliceAddress src{"worker", workerId, "opS", 811, 0, 30};
  SliceAddress dest{"ghost", ghost.id(), "opD", 812, 0, 31};
  const std::string head = "Wiring (event-flow) " + tuple(src) + " - " + tuple(dest) +
                           " failed on node: worker - could not connect to node ghost - Reason: ";
  // Tried again by the next request: a failed connect leaves nothing pending.
  for (int token : {31, 32}) {
    ASSERT_TRUE(peer->sendFrame(wire(true, true, src, dest, token)));
    ActionCompletedMessage completion;
    ASSERT_TRUE(nextCompletion(&completion, milliseconds(15000))) << worker->log();
    EXPECT_EQ(completion.transactiontoken(), token);
    EXPECT_EQ(completion.result(), ActionCompletedMessage_Result_FAILED);
    EXPECT_EQ(completion.payload().compare(0, head.size(), head), 0) << completion.payload();
  }
  EXPECT_TRUE(worker->process().running());
  SliceAddress other{"mgr", manager->id(), "opD", 812, 0, 33};
  expectAnswer(wire(true, true, other, dest, 33), 33, true,
               "Wiring (event-flow) " + tuple(other) + " - " + tuple(dest) + " completed on node: worker");
}

TEST_F(NodeControlTest, WiringThatOpensAConnectionIsAnsweredWhenThePeerRegisters) {
  // A node that starts now connects to the manager's node first: the
  // peer's record is pointed at a listener that only accepts.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int port = freeLoopbackPort();
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  manager->writeNodeRecord("mgr", "host=127.0.0.1\nport=" + std::to_string(port) + "\n");
  NodeProcess other("other", ns);
  ASSERT_TRUE(other.waitUntilListening()) << other.log();
  ASSERT_TRUE(other.waitForLog("Current/new manager is hosted on node mgr")) << other.log();
  int otherId = manager->idOf("other");
  SliceAddress src{"worker", workerId, "opS", 821, 0, 40};
  SliceAddress dest{"other", otherId, "opD", 822, 0, 41};
  // Opened by the first request: answered, with an empty text, once the
  // peer has registered; the second finds the peer connected.
  expectAnswer(wire(true, true, src, dest, 41), 41, true, "");
  EXPECT_TRUE(worker->waitForLog("Registered connection to node other")) << worker->log();
  expectAnswer(wire(true, true, src, dest, 42), 42, true,
               "Wiring (event-flow) " + tuple(src) + " - " + tuple(dest) + " completed on node: worker");
  close(listener);
}

TEST_F(NodeControlTest, NodeParameterThreadsResizesTheProcessingPoolAndBadValuesAreIgnored) {
  pid_t pid = worker->process().pid();
  int before = threadCount(pid);
  ASSERT_GT(before, 0);
  ASSERT_TRUE(peer->sendFrame(updateParameter(workerId, -1, -1, -1, "threads", "8")));
  ASSERT_TRUE(worker->waitForLog("Updating node worker - parameter: [threads]=8")) << worker->log();
  // Started with two pool threads.
  for (int i = 0; i < 50 && threadCount(pid) != before + 6; ++i) std::this_thread::sleep_for(milliseconds(100));
  int grown = threadCount(pid);
  EXPECT_EQ(grown, before + 6);

  // The range of the "threads" setting, 1 to 1024, bounds the update too.
  for (const std::string value : {"abc", "0", "-3", "", "12x", "99999999999", "1025", "1500"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(peer->sendFrame(updateParameter(workerId, -1, -1, -1, "threads", value)));
    const std::string line = "Ignoring node parameter [threads]=" + value + " - ";
    EXPECT_TRUE(worker->waitForLog(line)) << worker->log();
    EXPECT_EQ(levelOf(worker->log(), line), "ERROR");
  }
  ASSERT_TRUE(peer->sendFrame(updateParameter(workerId, -1, -1, -1, "priorities", "5")));
  ASSERT_TRUE(worker->waitForLog("Updating node worker - parameter: [priorities]=5")) << worker->log();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(threadCount(pid), grown);
  EXPECT_TRUE(worker->process().running());
}

// Slices without event logging keep nothing outside their buckets: a
// checkpoint or recovery is answered at once. A replica synchronisation
// first asks the destination for its queue timestamps; the destination
// answers (nothing queued), and the synchronisation then waits for the
// source's next checkpoint point, which a slice not launched never reaches.
TEST_F(NodeControlTest, CheckpointAndRecoveryAreAnsweredAtOnceAndSynchronisationWaitsForTheDestination) {
  int s = createOperator("opS", exampleLibrary("TracedOperator"), "slices=2\n");
  expectAnswer(deploy("opS", s, 0, 1, 1), 1, true, "Deployed operator slice opS - sliceId: 0 - sliceUId: 1 on node: worker");
  expectAnswer(deploy("opS", s, 1, 2, 2), 2, true, "Deployed operator slice opS - sliceId: 1 - sliceUId: 2 on node: worker");

  ControlMessage checkpoint;
  checkpoint.set_type(ControlMessage_Type_CheckpointOperatorMessage);
  CheckpointOperatorMessage* c = checkpoint.mutable_checkpointoperatormessage();
  c->set_operatorid(s);
  c->set_sliceid(0);
  c->set_sliceuid(1);
  c->set_transactiontoken(3);
  expectAnswer(checkpoint, 3, true, "Slice noop checkpoint slice w/ sliceUId: 1 has been completed on node: worker");

  ControlMessage recover;
  recover.set_type(ControlMessage_Type_RecoverOperatorMessage);
  RecoverOperatorMessage* r = recover.mutable_recoveroperatormessage();
  r->set_operatorid(s);
  r->set_sliceid(0);
  r->set_sliceuid(1);
  r->set_transactiontoken(4);
  expectAnswer(recover, 4, true, "Slice noop recovery slice w/ sliceUId: 1 has been completed on node: worker");

  ControlMessage sync;
  sync.set_type(ControlMessage_Type_SyncOperatorMessage);
  SyncOperatorMessage* y = sync.mutable_syncoperatormessage();
  y->set_nodeidsrc(workerId);
  y->set_operatoridsrc(s);
  y->set_sliceidsrc(0);
  y->set_sliceuidsrc(1);
  y->set_nodeiddest(workerId);
  y->set_operatoriddest(s);
  y->set_sliceiddest(1);
  y->set_sliceuiddest(2);
  y->set_stopsliceprocessing(true);
  y->set_transactiontoken(5);
  ASSERT_TRUE(peer->sendFrame(sync));
  ASSERT_TRUE(worker->waitForLog("(sliceUId: 1) - Received queue timestamp reply from ")) << worker->log();
  EXPECT_EQ(countOf(worker->log(), "(sliceUId: 1) - Requesting queue timestamp from "), 1) << worker->log();
  // A checkpoint asked for afterwards is answered; nothing for the sync comes first.
  c->set_transactiontoken(6);
  expectAnswer(checkpoint, 6, true, "Slice noop checkpoint slice w/ sliceUId: 1 has been completed on node: worker");
}

// An operator with logging 1 gets the event-logging layer: its slice's
// recovery reads the (here missing) checkpoint files and is reported as a
// state recovery, not as a no-op.
TEST_F(NodeControlTest, ALoggingSliceIsRecoveredFromItsCheckpointFiles) {
  corvtest::TempDir checkpoints("checkpoints");
  int g = createOperator("opG", exampleLibrary("TracedOperator"),
                         "logging=1\ncheckPointDestination=" + checkpoints.path() + "\n");
  expectAnswer(deploy("opG", g, 0, 1, 1), 1, true, "Deployed operator slice opG - sliceId: 0 - sliceUId: 1 on node: worker");
  ControlMessage recover;
  recover.set_type(ControlMessage_Type_RecoverOperatorMessage);
  RecoverOperatorMessage* r = recover.mutable_recoveroperatormessage();
  r->set_operatorid(g);
  r->set_sliceid(0);
  r->set_sliceuid(1);
  r->set_transactiontoken(2);
  expectAnswer(recover, 2, true, "Slice state recovery slice w/ sliceUId: 1 has been completed on node: worker");
  EXPECT_TRUE(worker->waitForLog("Leaving recovery mode for slice w/ sliceUId: 1")) << worker->log();
}

// Checkpoint, recovery and synchronisation of a uid the node does not hold
// are answered FAILED with the logged reason (the manager's request would
// otherwise never end); the others are logged only.
TEST_F(NodeControlTest, RequestsForSlicesTheNodeDoesNotHoldAreLoggedAndTheAnsweredOnesFail) {
  int k = createOperator("opK", exampleLibrary("TracedOperator"));
  ControlMessage checkpoint;
  checkpoint.set_type(ControlMessage_Type_CheckpointOperatorMessage);
  CheckpointOperatorMessage* c = checkpoint.mutable_checkpointoperatormessage();
  c->set_operatorid(k);
  c->set_sliceid(0);
  c->set_sliceuid(42);
  c->set_transactiontoken(7);
  ControlMessage recover;
  recover.set_type(ControlMessage_Type_RecoverOperatorMessage);
  RecoverOperatorMessage* r = recover.mutable_recoveroperatormessage();
  r->set_operatorid(k);
  r->set_sliceid(0);
  r->set_sliceuid(43);
  r->set_transactiontoken(8);
  ControlMessage control;
  control.set_type(ControlMessage_Type_LayerSliceControlMessage);
  LayerSliceControlMessage* l = control.mutable_layerslicecontrolmessage();
  l->set_nodeid(workerId);
  l->set_operatorid(k);
  l->set_sliceid(0);
  l->set_sliceuid(44);
  l->set_type(LayerSliceControlMessage_Type_QueueTimestampControlMessage);
  ControlMessage sync;
  sync.set_type(ControlMessage_Type_SyncOperatorMessage);
  SyncOperatorMessage* s = sync.mutable_syncoperatormessage();
  s->set_nodeidsrc(workerId);
  s->set_operatoridsrc(k);
  s->set_sliceidsrc(0);
  s->set_sliceuidsrc(45);
  s->set_nodeiddest(workerId);
  s->set_operatoriddest(k);
  s->set_sliceiddest(1);
  s->set_sliceuiddest(46);
  s->set_stopsliceprocessing(false);
  s->set_transactiontoken(9);

  const std::string id = std::to_string(k);
  const std::string unknown = "No operator found with operatorId: " + id + " - sliceId: 0 - sliceUId: ";
  expectAnswer(checkpoint, 7, false, unknown + "42 on node: worker");
  expectAnswer(recover, 8, false, unknown + "43 on node: worker");
  ASSERT_TRUE(peer->sendFrame(control));
  expectAnswer(sync, 9, false, unknown + "45 on node: worker");
  ASSERT_TRUE(peer->sendFrame(updateParameter(workerId, 777, 0, 1, "timerInterval", "0")));
  // A known operator, an unknown uid.
  expectAnswer(deploy("opK", k, 0, 1, 10), 10, true, "Deployed operator slice opK - sliceId: 0 - sliceUId: 1 on node: worker");
  ASSERT_TRUE(peer->sendFrame(updateParameter(workerId, k, 0, 47, "timerInterval", "0")));
  ASSERT_TRUE(peer->sendFrame(updateParameter(workerId, k, -1, -1, "timerInterval", "0")));
  // The first answer after these is the deploy's.
  expectAnswer(remove(k, 0, 1, 11), 11, true, "Removed operator slice opK - sliceId: 0 - sliceUId: 1 on node: worker");

  std::string log = worker->log();
  for (const std::string& line :
       {"corvalinthus.Node - No operator found with operatorId: " + id + " - sliceId: 0 - sliceUId: 42\n",
        "corvalinthus.Node - No operator found with operatorId: " + id + " - sliceId: 0 - sliceUId: 43\n",
        "corvalinthus.Node - No operator found with operatorId: " + id + " - sliceId: 0 - sliceUId: 44\n",
        "corvalinthus.Node - No operator found with operatorId: " + id + " - sliceId: 0 - sliceUId: 45\n",
        std::string("corvalinthus.Node - No operator found with operatorId: 777\n"),
        "corvalinthus.Node - No operator found with operatorId: " + id + " - sliceId: 0 - sliceUId: 47\n"}) {
    EXPECT_EQ(countOf(log, line), 1) << line << "\n" << log;
    EXPECT_EQ(levelOf(log, line), "ERROR") << line;
  }
  EXPECT_EQ(countOf(log, "Updating slice"), 0) << log;
  EXPECT_TRUE(worker->process().running());
}

// A record the AdapterSink sample writes: its 4-byte little-endian length,
// then the line. Empty when none comes within 20 s.
std::string readRecord(int fd) {
  auto readExactly = [fd](char* into, size_t size) {
    size_t done = 0;
    while (done < size) {
      pollfd wait = {fd, POLLIN, 0};
      if (::poll(&wait, 1, 20000) != 1) return false;
      ssize_t n = ::read(fd, into + done, size - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  unsigned char header[4];
  if (!readExactly(reinterpret_cast<char*>(header), 4)) return "";
  uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
  if (length == 0 || length > 4096) return "";
  std::string line(length, '\0');
  return readExactly(&line[0], length) ? line : "";
}

// A sink connects out from generate() to a program that is up but does not
// accept (its accept queue is full), and 300 ms later a launch of the
// source that feeds it needs the node's reconfiguration lock for writing;
// then the program drains its queue, so the connect completes while that
// launch would wait. The connect holds no lock while it waits and its
// callback takes the lock once: every launch is answered and the events
// reach the program. Ten rounds, each with new slices and a new program.
TEST_F(NodeControlTest, AConnectFromGenerateNeverHoldsALaunchBack) {
  int src = createOperator("connSource", exampleLibrary("KeyedSource"),
                           "timerInterval=5000\nparameters=" + storedParameters("keyCount=4,count=-1,batch=5") + "\n");
  int token = 100;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    FullListener program;
    const std::string sinkName = "connSink" + std::to_string(round);
    int sink = createOperator(sinkName, exampleLibrary("AdapterSink"),
                              "timerInterval=10000\nparameters=" +
                                  storedParameters("port=" + std::to_string(program.port())) + "\n");
    int sinkUId = 1000 + 2 * round, srcUId = sinkUId + 1;
    const std::string sinkSlice = " - sliceId: 0 - sliceUId: " + std::to_string(sinkUId);
    const std::string srcSlice = " - sliceId: 0 - sliceUId: " + std::to_string(srcUId);
    ++token;
    expectAnswer(deploy(sinkName, sink, 0, sinkUId, token), token, true,
                 "Deployed operator slice " + sinkName + sinkSlice + " on node: worker");
    ++token;
    expectAnswer(deploy("connSource", src, 0, srcUId, token), token, true,
                 "Deployed operator slice connSource" + srcSlice + " on node: worker");
    SliceAddress from{"worker", workerId, "connSource", src, 0, srcUId};
    SliceAddress to{"worker", workerId, sinkName, sink, 0, sinkUId};
    ++token;
    expectAnswer(wire(true, true, from, to, token), token, true,
                 "Wiring (event-flow) " + tuple(from) + " - " + tuple(to) + " completed on node: worker");

    const int sinkLaunch = ++token;
    ASSERT_TRUE(peer->sendFrame(launch(true, sink, 0, sinkUId, LaunchOperatorMessage_Mode_All, sinkLaunch)));
    ASSERT_TRUE(worker->waitForLog("Trying to establish connection to 127.0.0.1:" + std::to_string(program.port())))
        << tailOf(worker->log());
    std::this_thread::sleep_for(milliseconds(300));
    const int sourceLaunch = ++token;
    ASSERT_TRUE(peer->sendFrame(launch(true, src, 0, srcUId, LaunchOperatorMessage_Mode_All, sourceLaunch)));
    // The connect gets through at its next SYN, while a launch that waited
    // behind it would still wait.
    std::this_thread::sleep_for(milliseconds(300));
    program.drain();
    std::set<int> answered;
    for (int i = 0; i < 2; ++i) {
      ActionCompletedMessage completion;
      ASSERT_TRUE(nextCompletion(&completion, milliseconds(20000))) << "launch not answered\n" << tailOf(worker->log());
      EXPECT_EQ(completion.result(), ActionCompletedMessage_Result_SUCCESS) << completion.payload();
      answered.insert(completion.transactiontoken());
    }
    EXPECT_EQ(answered, (std::set<int>{sinkLaunch, sourceLaunch}));

    int connection = program.accept(milliseconds(20000));
    ASSERT_GE(connection, 0) << "the sink never connected\n" << tailOf(worker->log());
    for (int record = 0; record < 3; ++record) {
      std::string line = readRecord(connection);
      ASSERT_FALSE(line.empty()) << "no events reached the program\n" << tailOf(worker->log());
      std::istringstream fields(line);
      int key = -1;
      std::string word;
      fields >> key >> word;
      EXPECT_TRUE(key >= 0 && key < 4 && word == "size" && line.back() == '\n') << line;
    }
    ::close(connection);
    ++token;
    expectAnswer(remove(src, 0, srcUId, token), token, true,
                 "Removed operator slice connSource" + srcSlice + " on node: worker");
    ++token;
    expectAnswer(remove(sink, 0, sinkUId, token), token, true,
                 "Removed operator slice " + sinkName + sinkSlice + " on node: worker");
  }
  EXPECT_TRUE(worker->process().running());
}

}  // namespace
}  // namespace corvtest
