// A node as the control API and the manager container see it
// (ControlRequests), for their unit tests. Every call is recorded as one
// line "operation(arguments)"; transaction tokens print relative to the
// first token this neighbour saw ("t0", "t1", ...), since each control API
// starts its counter at its own incarnation's base.
//
// Calls that carry a token are answered like the node's completion queue
// does it: from one answering thread, one at a time, in issue order,
// through `deliver` (normally CloudControlImpl::onTransactionToken). By
// default every token is answered with success and the text "ok <op>";
// `failing` names operations answered with failure, `silent` operations
// never answered, `throwing` operations that throw a
// core::lang::RuntimeException* ("fail <op>") instead of issuing anything,
// `throwingAfter` an operation that throws once after a number of calls. A created
// operator's name that was created before is answered with failure, as the
// coordination service does for an existing record, and a new name gets
// the next operator id (from 100) in the directory (unless its creation is
// made to fail).
//
// Threads: the recording side may be called from any thread; drain() waits
// until the answering thread has delivered everything issued so far.
#ifndef CORVALINTHUS_TESTS_SUPPORT_RECORDINGCONTROLREQUESTS_H_
#define CORVALINTHUS_TESTS_SUPPORT_RECORDINGCONTROLREQUESTS_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/lang/RuntimeException.h"
#include "core/lang/String.h"
#include "core/util/Config.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/ControlRequests.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"

namespace corvtest {

class RecordingControlRequests : public corvalinthus::ControlRequests {
 public:
  using Mode = corvalinthus::CloudControl::LaunchTeardownMode;

  RecordingControlRequests() : answerer([this] { answerLoop(); }) {}
  ~RecordingControlRequests() override {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    wake.notify_all();
    answerer.join();
  }

  // Where completions go.
  std::function<void(bool, int, char*)> deliver;
  std::set<std::string> failing, silent, throwing;
  // Operation -> calls that still go through before it throws once.
  std::map<std::string, int> throwingAfter;
  // Parameters of the operator records, by operator id.
  std::map<int, std::map<std::string, std::string>> operatorParameters;
  // Fills the state on recoverManagerSystemStateZookeeper.
  std::function<void(corvalinthus::utils::ManagerState*)> restore;
  // The saved user blocks recoverManagerUserStateZookeeper hands out.
  std::vector<std::string> userState;
  // Operator records that exist; creating one of them fails.
  std::set<std::string> registeredOperators;
  // What bindAdapter returns.
  core::net::TCPServer* boundServer = nullptr;

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }

  // Waits until every token issued so far has been answered.
  void drain() {
    std::unique_lock<std::mutex> guard(lock);
    idle.wait(guard, [this] { return queue.empty() && !delivering; });
  }

  // Raw tokens in issue order.
  std::vector<int> issuedTokens() {
    std::lock_guard<std::mutex> guard(lock);
    return tokens;
  }

  void deployOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int token) override {
    call("deployOperatorSliceRPC", slice(nodeId, operatorId, sliceId, sliceUId), token);
  }
  void removeOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int token) override {
    call("removeOperatorSliceRPC", slice(nodeId, operatorId, sliceId, sliceUId), token);
  }
  void launchOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, Mode mode, int token) override {
    call("launchOperatorSliceRPC", slice(nodeId, operatorId, sliceId, sliceUId) + ", mode " + std::to_string(mode),
         token);
  }
  void tearDownOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, Mode mode,
                                int token) override {
    call("tearDownOperatorSliceRPC", slice(nodeId, operatorId, sliceId, sliceUId) + ", mode " + std::to_string(mode),
         token);
  }
  void wireOperatorSliceRPC(int nodeId, bool eventOrState, bool wireOrUnwire, int nodeIdSrc, int operatorIdSrc,
                            int sliceIdSrc, int sliceUIdSrc, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                            int sliceUIdDest, int token) override {
    call("wireOperatorSliceRPC",
         "to " + std::to_string(nodeId) + ", " + (eventOrState ? "event" : "state") + ", " +
             (wireOrUnwire ? "wire" : "unwire") + ", " + slice(nodeIdSrc, operatorIdSrc, sliceIdSrc, sliceUIdSrc) +
             " -> " + slice(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest),
         token);
  }
  void syncOperatorSliceRPC(int nodeIdSrc, int operatorIdSrc, int sliceIdSrc, int sliceUIdSrc, int nodeIdDest,
                            int operatorIdDest, int sliceIdDest, int sliceUIdDest, bool stop, int token) override {
    call("syncOperatorSliceRPC",
         slice(nodeIdSrc, operatorIdSrc, sliceIdSrc, sliceUIdSrc) + " -> " +
             slice(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest) + ", stop " + (stop ? "1" : "0"),
         token);
  }
  void updateParameterRPC(int nodeId, int operatorId, int sliceId, int sliceUId, char* key, char* value) override {
    call("updateParameterRPC",
         slice(nodeId, operatorId, sliceId, sliceUId) + ", " + std::string(key) + "=" + std::string(value));
  }
  void checkpointOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int token) override {
    call("checkpointOperatorSliceRPC", slice(nodeId, operatorId, sliceId, sliceUId), token);
  }
  void recoverOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int token) override {
    call("recoverOperatorSliceRPC", slice(nodeId, operatorId, sliceId, sliceUId), token);
  }
  void shutDownNodeRPC(int nodeId) override { call("shutDownNodeRPC", std::to_string(nodeId)); }
  void shutDownNode() override { call("shutDownNode", ""); }

  void registerOperatorZookeeper(const std::string& operatorName, core::util::Config* config, int token) override {
    bool exists;
    {
      std::lock_guard<std::mutex> guard(lock);
      exists = !registeredOperators.insert(operatorName).second;
    }
    corvalinthus::Directory* directory = corvalinthus::Directory::getInstance();
    std::string name = operatorName;
    bool written = !exists && failing.count("registerOperatorZookeeper") == 0;
    if (written && directory->getOperatorId(&name[0]) == -1) directory->registerOperator(&name[0], nextOperatorId++);
    call("registerOperatorZookeeper", operatorName + ", logging=" + config->getValue("logging")->getBytes(), token,
         exists);
  }
  void unregisterOperatorZookeeper(int operatorId, int token) override {
    call("unregisterOperatorZookeeper", std::to_string(operatorId), token);
  }
  void registerOperatorWiringZookeeper(int src, int dest) override {
    call("registerOperatorWiringZookeeper", std::to_string(src) + ", " + std::to_string(dest));
  }
  void unregisterOperatorWiringZookeeper(int src, int dest) override {
    call("unregisterOperatorWiringZookeeper", std::to_string(src) + ", " + std::to_string(dest));
  }
  void registerSliceZookeeper(int nodeId, int operatorId, int sliceId, int sliceUId) override {
    call("registerSliceZookeeper", slice(nodeId, operatorId, sliceId, sliceUId));
  }
  void unregisterSliceZookeeper(int nodeId, int operatorId, int sliceId, int sliceUId) override {
    call("unregisterSliceZookeeper", slice(nodeId, operatorId, sliceId, sliceUId));
  }
  void recoverManagerSystemStateZookeeper(corvalinthus::utils::ManagerState* state) override {
    call("recoverManagerSystemStateZookeeper", "");
    if (restore) restore(state);
  }
  void checkpointManagerUserStateZookeeper(std::list<corvalinthus::Buffer*>* buffers) override {
    std::string blocks;
    for (corvalinthus::Buffer* b : *buffers) {
      blocks += (blocks.empty() ? "" : ", ") + std::string(static_cast<char*>(b->getData()), b->getSize());
    }
    call("checkpointManagerUserStateZookeeper", blocks);
  }
  void recoverManagerUserStateZookeeper(std::list<corvalinthus::Buffer*>* buffers) override {
    call("recoverManagerUserStateZookeeper", "");
    for (const std::string& block : userState) {
      char* bytes = new char[block.size() + 1];
      block.copy(bytes, block.size());
      buffers->push_back(new corvalinthus::Buffer(bytes, static_cast<int>(block.size())));
    }
  }

  int connectToAdapterManager(corvalinthus::TCPConnectionPool*, char* hostname, int port) override {
    call("connectToAdapter", std::string(hostname) + ":" + std::to_string(port));
    return 7;
  }
  core::net::TCPServer* bindAdapter(corvalinthus::utils::ConnectToken*, char* hostname, int port) override {
    call("bindAdapter", std::string(hostname) + ":" + std::to_string(port));
    return boundServer;
  }
  void disconnectAdapterManager(corvalinthus::TCPConnectionPool*, int sourceId) override {
    call("disconnectAdapterManager", std::to_string(sourceId));
  }
  void closeAdapterManager() override {}
  void onConnectAdapterManager(core::net::TCPConnection*, int portId) override {
    call("onConnectAdapterManager", std::to_string(portId));
  }
  void onReadDataAdapterManager(core::net::TCPConnection*, char* buf, int size) override {
    call("onReadDataAdapterManager", std::string(buf, size));
  }
  void onReadWriteErrorAdapterManager(corvalinthus::TCPConnectionPool*, core::net::TCPConnection*,
                                      char* errorMessage) override {
    call("onReadWriteErrorAdapterManager", errorMessage == nullptr ? "" : errorMessage);
  }

  corvalinthus::interface::OperatorConfigImpl* getOperatorConfigImpl(int operatorId) override {
    call("getOperatorConfigImpl", std::to_string(operatorId));
    core::util::Config* config = new core::util::Config();
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& entry : operatorParameters[operatorId]) {
      config->setValue(entry.first, new core::lang::String(entry.second));
    }
    std::string name = corvalinthus::Directory::getInstance()->getOperatorName(operatorId);
    return new corvalinthus::interface::OperatorConfigImpl(&name[0], nullptr, config);
  }
  void updateOperatorZookeeper(const std::string& operatorName, core::util::Config*, int) override {
    call("updateOperatorZookeeper", operatorName);
  }

 private:
  static std::string slice(int nodeId, int operatorId, int sliceId, int sliceUId) {
    return std::to_string(nodeId) + "/" + std::to_string(operatorId) + "/" + std::to_string(sliceId) + "/" +
           std::to_string(sliceUId);
  }

  // Records the line (token < -1: none) and queues the answer.
  void call(const std::string& op, const std::string& args, int token = -2, bool fail = false) {
    std::lock_guard<std::mutex> guard(lock);
    auto after = throwingAfter.find(op);
    bool throwNow = throwing.count(op) > 0;
    if (after != throwingAfter.end() && after->second-- == 0) {
      throwingAfter.erase(after);
      throwNow = true;
    }
    if (throwNow) {
      lines.push_back(op + "(" + args + ") threw");
      throw new core::lang::RuntimeException("fail " + op);
    }
    std::string line = op + "(" + args;
    if (token >= -1) {
      if (tokens.empty()) base = token;
      tokens.push_back(token);
      line += std::string(args.empty() ? "" : ", ") + "t" + std::to_string(token - base);
      if (silent.count(op) == 0) {
        queue.push_back(Answer{!(fail || failing.count(op) > 0), token, "ok " + op});
        if (fail || failing.count(op) > 0) queue.back().text = "failed " + op;
        wake.notify_all();
      }
    }
    lines.push_back(line + ")");
  }

  struct Answer {
    bool success;
    int token;
    std::string text;
  };

  void answerLoop() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      wake.wait(guard, [this] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping
      Answer answer = queue.front();
      queue.pop_front();
      delivering = true;
      guard.unlock();
      if (deliver) deliver(answer.success, answer.token, &answer.text[0]);
      guard.lock();
      delivering = false;
      if (queue.empty()) idle.notify_all();
    }
  }

  std::mutex lock;
  std::condition_variable wake, idle;
  std::vector<std::string> lines;
  std::vector<int> tokens;
  int base = 0;
  std::deque<Answer> queue;
  bool delivering = false;
  bool stopping = false;
  int nextOperatorId = 100;
  std::thread answerer;  // last: starts once the rest is built
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_RECORDINGCONTROLREQUESTS_H_
