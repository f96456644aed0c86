/*
 * Runs the manager's control API. Each request goes through request(), which holds
 * transactionLock, registers a Transaction in transactionsSet and runs a body that checks
 * managerState and sends remote calls, each under a token from takeToken. tokenTargets files every
 * token with the node or nodes expected to answer it, so onNodeLeave can fail what a lost node
 * never answers. onTransactionToken clears that filing and hands the answer to the transactions.
 * pendingDeployments and failedDeployments tell later requests whether a slice ever ran.
 * Migrations move on through the onMigrationStep callbacks, keyed by destination uid in
 * slicesInProcessOfMigration.
 */
#include "corvalinthus/interface/CloudControlImpl.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <vector>

#include "core/lang/CaughtException.h"
#include "core/lang/String.h"
#include "core/lang/Throwable.h"
#include "core/util/Config.h"
#include "core/util/Logging.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/ControlRequests.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/ManagerContainer.h"
#include "corvalinthus/interface/ActionRecordImpl.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/utils/ManagerState.h"
#include "corvalinthus/utils/OperatorRecord.h"
#include "corvalinthus/utils/SliceUIdRecord.h"
#include "corvalinthus/utils/Transaction.h"

namespace corvalinthus {
namespace interface {

using utils::ManagerState;
using utils::OperatorRecord;
using utils::SliceUIdRecord;
using utils::Transaction;

namespace {

// Control APIs built in this process so far; the incarnation number of each
// chooses the range its tokens start from.
std::atomic<unsigned> incarnations{0};
// Each control API draws its tokens from its own block of 2^20. The third one built (incarnation
// 2) starts at 2 * 1048576 = 2097152, and the 2049th wraps back to block 0.
const int kTokensPerIncarnation = 1 << 20;
// The largest start, 2047 * 1048576 = 2146435072, still fits in an int.
const unsigned kIncarnations = 2048;  // 2048 * 2^20 = 2^31: positive ints only

// Thrown by refuse() and send() once the transaction has been failed; ends
// the request body without further logging.
struct RequestEnded {};

// A std::string must not be built from a null pointer, so a missing name becomes "" in messages
// and payloads.
std::string text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Looked up on every call. The helpers below fall back to plain numbers, an empty name or -1 when
// this yields null.
Directory* directory() { return Directory::getInstance(); }

// Gives -1 when there is no directory or no name. Callers treat -1 as an unknown node, so
// deployOperatorSlice, updateNodeParameter and shutDownNode refuse it.
int nodeIdOf(char* nodeName) {
  return directory() == nullptr || nodeName == nullptr ? -1 : directory()->getNodeId(nodeName);
}

// Gives -1 without a directory or a name; deployOperatorSlice and wireOrUnwireOperator refuse an
// operator id of -1.
int operatorIdOf(char* operatorName) {
  return directory() == nullptr || operatorName == nullptr ? -1 : directory()->getOperatorId(operatorName);
}

// Empty without a directory; the wiring message then uses the name the manager passed instead.
std::string operatorNameOf(int operatorId) {
  return directory() == nullptr ? std::string() : directory()->getOperatorName(operatorId);
}

// Without a directory the id is printed as a bare number.
std::string formatOperator(int operatorId) {
  return directory() == nullptr ? std::to_string(operatorId) : directory()->formatOperatorId(operatorId);
}

// The fallback prints the four numbers between slashes: node 3, operator 7, slice 0 and uid 42
// give "(3/7/0/42)".
std::string formatSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  if (directory() == nullptr) {
    return "(" + std::to_string(nodeId) + "/" + std::to_string(operatorId) + "/" + std::to_string(sliceId) + "/" +
           std::to_string(sliceUId) + ")";
  }
  return directory()->formatTuple(nodeId, operatorId, sliceId, sliceUId);
}

// The mode a plug-in passed, as its 32-bit value: a manager may pass any
// number, which is not a value of the enumeration and must not be read as one.
int modeValue(const CloudControl::LaunchTeardownMode& mode) {
  // This keeps the memcpy below copying exactly the mode's own storage.
  static_assert(sizeof mode == sizeof(int), "the mode is a 32-bit value of the plug-in interface");
  int value;
  // The bytes are copied rather than read as the enumeration type, so an unnamed number such as 99
  // comes through intact as an int.
  std::memcpy(&value, &mode, sizeof value);
  return value;
}

// Every number from ALL to SEND inclusive counts as a mode. Anything else makes launchOrTearDown
// fall back to ALL.
bool isLaunchMode(int mode) { return mode >= CloudControl::ALL && mode <= CloudControl::SEND; }

}  // namespace

// The token counter starts at this instance's block. The manager state is then recovered from the
// coordination store through node, before the constructor returns.
CloudControlImpl::CloudControlImpl(ControlRequests* node, ManagerContainer* managerContainer,
                                   corvalinthus::Manager* manager)
    : logger(core::util::getLogger("corvalinthus.CloudControlImpl")),
      muted(false),
      managerContainer(managerContainer),
      manager(manager),
      managerState(new ManagerState()),
      slicesInProcessOfMigration(new std::map<int, int>()),
      transactionLock(new core::lang::Lock()),
      transactionsSet(new std::set<Transaction*>()),
      transactionsSetLock(new core::lang::Lock()),
      transactionTokenCounter(static_cast<int>(incarnations.fetch_add(1) % kIncarnations) * kTokensPerIncarnation),
      node(node) {
  // The four containers must exist before recovery, because recoverManagerSystemStateZookeeper
  // fills them and dispose() deletes them, whatever the recovery managed to put in.
  managerState->operatorNames = new std::set<std::string>();
  managerState->operatorWireMap = new std::map<int, OperatorRecord*>();
  managerState->operatorIdNodeIdSliceIdSliceUIdSetMap = new ManagerState::OperatorIdNodeIdSliceIdSliceUIdSetMap();
  managerState->sliceUIdRecordMap = new std::map<int, SliceUIdRecord*>();
  try {
    node->recoverManagerSystemStateZookeeper(managerState);
  } catch (...) {
    muted = true;  // nothing the manager did is left behind
    // No destructor runs for a constructor that throws, so dispose() must free the locks, sets and
    // maps here before the exception is passed on.
    dispose();
    throw;
  }
}

CloudControlImpl::~CloudControlImpl() { dispose(); }

// Shared by the destructor and the failed constructor. It frees everything this object allocated,
// innermost levels first. Unless muted is set, it also logs one warning for each wire, each
// deployed slice and each operator name the manager left in place.
void CloudControlImpl::dispose() {
  delete transactionLock;
  // Transactions still registered are deleted without being completed.
  for (Transaction* transaction : *transactionsSet) delete transaction;
  delete transactionsSet;
  delete transactionsSetLock;
  delete slicesInProcessOfMigration;
  for (auto& entry : *managerState->operatorWireMap) {
    if (!muted) {
      // Only the downstream sets are walked. Wiring records each wire in both the source's
      // downstream set and the destination's upstream set, so walking one side logs each wire
      // once.
      for (int downstream : *entry.second->getDownstreamOperatorSet()) {
        CORV_LOG_WARN(logger, "LEAKED WIRING - You forgot to unwire operator " << formatOperator(entry.first)
                                                                               << " and "
                                                                               << formatOperator(downstream));
      }
    }
    delete entry.second;
  }
  delete managerState->operatorWireMap;
  for (auto& entry : *managerState->sliceUIdRecordMap) delete entry.second;
  delete managerState->sliceUIdRecordMap;
  // Deployments nest as operator id, then node id, then slice id, then a set of uids, with each
  // level on the heap.
  for (auto& byOperator : *managerState->operatorIdNodeIdSliceIdSliceUIdSetMap) {
    for (auto& byNode : *byOperator.second) {
      for (auto& bySlice : *byNode.second) {
        if (!muted) {
          for (int sliceUId : *bySlice.second) {
            CORV_LOG_WARN(logger, "LEAKED SLICE - You forgot to remove slice "
                                      << formatSlice(byNode.first, byOperator.first, bySlice.first, sliceUId)
                                      << "!");
          }
        }
        delete bySlice.second;
      }
      delete byNode.second;
    }
    delete byOperator.second;
  }
  delete managerState->operatorIdNodeIdSliceIdSliceUIdSetMap;
  if (!muted) {
    for (const std::string& name : *managerState->operatorNames) {
      CORV_LOG_WARN(logger, "LEAKED OPERATOR - You forgot to remove operator " << name << "!");
    }
  }
  delete managerState->operatorNames;
  delete managerState;
}

// The request pattern -------------------------------------------------------

void CloudControlImpl::request(utils::ActionInternal action, const Payloads& p, const std::string& message,
                               const std::function<void(Request&)>& body) {
  // Carries the transaction and the lock guard to the body and to the helpers the body calls
  // (refuse, takeToken, issue, unlockEarly).
  Request request;
  {
    // Held for the whole body, so each check of managerState and the change that follows it happen
    // as one step, unless the body calls unlockEarly.
    core::lang::Guard<core::lang::Lock> guard(transactionLock);
    request.guard = &guard;
    try {
      // payload3 is never set at this point, and an empty message becomes null. The payload
      // pointers point into strings of the calling method, which live until request() returns.
      request.transaction =
          new Transaction(this, manager, action, const_cast<char*>(p.payload1), const_cast<char*>(p.payload2),
                          nullptr, p.payload4, p.payload5, p.payload6, p.payload7,
                          message.empty() ? nullptr : const_cast<char*>(message.c_str()));
      {
        // transactionsSet has its own lock because completions from other threads scan it without
        // taking transactionLock.
        core::lang::Guard<core::lang::Lock> setGuard(transactionsSetLock);
        transactionsSet->insert(request.transaction);
      }
      body(request);
    } catch (RequestEnded&) {
    } catch (...) {
      // Anything else the body throws fails the transaction with the exception's text. Examples
      // are a config lookup or a coordination call made outside send().
      std::string reason = core::lang::CaughtException::message();
      CORV_LOG_ERROR(logger, "Request failed: " << reason);
      if (request.transaction != nullptr) request.transaction->setFailed(reason);
    }
  }  // the lock is given back here unless the body gave it back early
  // From here on another thread's scan may process and delete it.
  if (request.transaction != nullptr) request.transaction->setNoMoreTokens();
  // Runs the shared scan over transactionsSet. A refused request that took no token, or one whose
  // tokens were all answered during the body, is therefore looked at now rather than waiting for
  // an answer that will not come.
  onTransactionCompleted();
}

// The RequestEnded it throws unwinds the body back to request(), which catches it silently, so
// nothing after a refuse() call runs.
void CloudControlImpl::refuse(Request& request, const std::string& text) {
  CORV_LOG_ERROR(logger, text);
  // The manager reads the reason in the outcome, not only in this log.
  request.transaction->setFailed(text);
  throw RequestEnded();
}

// Must run under transactionLock, which guards the counter. It hands out the current value and
// moves on, wrapping from INT_MAX to 0: after 2147483647 the next token is 0. This is also why the
// log lines that print transactionTokenCounter before issue() show the token about to be taken.
int CloudControlImpl::takeToken(Request& request) {
  int token = transactionTokenCounter;
  transactionTokenCounter = token == INT_MAX ? 0 : token + 1;
  request.transaction->addTransactionToken(token);
  return token;
}

// A token whose call threw is removed from the transaction as failed, with the exception's text.
// RequestEnded then stops the body, so any calls it would have sent after this one are never sent.
void CloudControlImpl::send(Request& request, int token, const std::function<void(int)>& call) {
  try {
    call(token);
  } catch (...) {
    std::string reason = core::lang::CaughtException::message();
    CORV_LOG_ERROR(logger, "Request w/ TxToken: " << token << " could not be issued: " << reason);
    // The token never went out, so no completion will ever answer it.
    request.transaction->removeTransactionToken(false, token, &reason[0]);
    throw RequestEnded();
  }
}

void CloudControlImpl::issue(Request& request, int targetNodeId, const std::function<void(int)>& call) {
  issue(request, targetNodeId, -1, call);
}

// tokenTargets holds one entry for each node that may answer a token. A second entry is added only
// when alsoAnsweredBy is a real node other than the target. If sending fails, erasing by key drops
// every entry for the token.
void CloudControlImpl::issue(Request& request, int targetNodeId, int alsoAnsweredBy,
                             const std::function<void(int)>& call) {
  int token = takeToken(request);
  // Filed before the request goes out: its answer may come at once.
  {
    core::lang::Guard<core::lang::Lock> guard(tokenTargetsLock);
    tokenTargets.emplace(token, targetNodeId);
    if (alsoAnsweredBy != -1 && alsoAnsweredBy != targetNodeId) tokenTargets.emplace(token, alsoAnsweredBy);
  }
  try {
    send(request, token, call);
  } catch (...) {
    {
      core::lang::Guard<core::lang::Lock> guard(tokenTargetsLock);
      tokenTargets.erase(token);
    }
    throw;
  }
}

// True when nodeId is one of the nodes filed for the token. For a sync filed for nodes 2 and 5 it
// is true for both and false for any other node.
bool CloudControlImpl::awaitsCompletion(int transactionToken, int nodeId) {
  core::lang::Guard<core::lang::Lock> guard(tokenTargetsLock);
  auto targets = tokenTargets.equal_range(transactionToken);
  for (auto target = targets.first; target != targets.second; ++target) {
    if (target->second == nodeId) return true;
  }
  return false;
}

// After this the body runs without transactionLock and must not touch managerState or the token
// counter. createOperator and removeOperator therefore change the state and take their token
// first, and only then call this before the coordination call.
void CloudControlImpl::unlockEarly(Request& request) { request.guard->release(); }

// Used where a failure must neither leave the method nor stop the surrounding work; the exception
// is logged under the given label and dropped.
void CloudControlImpl::guarded(const char* what, const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    std::string reason = core::lang::CaughtException::message();
    CORV_LOG_ERROR(logger, what << " failed: " << reason);
  }
}

// Null for an unknown uid. Callers hold transactionLock, which guards sliceUIdRecordMap.
SliceUIdRecord* CloudControlImpl::sliceRecord(int sliceUId) {
  auto found = managerState->sliceUIdRecordMap->find(sliceUId);
  return found == managerState->sliceUIdRecordMap->end() ? nullptr : found->second;
}

// Operators -----------------------------------------------------------------

OperatorConfig* CloudControlImpl::createOperator(char* operatorName) {
  std::string name = text(operatorName);
  Payloads p;
  p.payload1 = name.c_str();
  OperatorConfigImpl* result = nullptr;
  request(utils::InternalCreateOperator_SUCCESS, p, "Create operator " + name, [&](Request& r) RELEASE(transactionLock) {
    // The name is recorded before the coordination store is written. The new config gets fixed
    // defaults: ./libOperator.so as library, empty parameters, logging "0" and "simple"
    // timestamps.
    managerState->operatorNames->insert(name);
    core::util::Config* config = new core::util::Config();
    config->setValue("libraryPath", new core::lang::String(std::string("./libOperator.so")));
    config->setValue("parameters", new core::lang::String(std::string()));
    config->setValue("parametersPartitioner", new core::lang::String(std::string()));
    config->setValue("logging", new core::lang::String(std::string("0")));
    config->setValue("timestampType", new core::lang::String(std::string("simple")));
    // &name[0] supplies the mutable text that the constructor takes.
    result = new OperatorConfigImpl(&name[0], node, config);
    // Taken while the lock is still held, as takeToken requires; the registration then goes out
    // without the lock.
    int token = takeToken(r);
    unlockEarly(r);
    send(r, token, [&](int t) { node->registerOperatorZookeeper(name, config, t); });
  });
  return result;
}

void CloudControlImpl::removeOperator(char* operatorName) {
  std::string name = text(operatorName);
  int operatorId = operatorIdOf(operatorName);
  Payloads p;
  p.payload1 = name.c_str();
  p.payload4 = operatorId;
  request(utils::InternalRemoveOperator_SUCCESS, p, "", [&](Request& r) RELEASE(transactionLock) {
    // Unwiring deletes operator records that have no wire left, so an operator still found in
    // operatorWireMap has wiring to undo.
    if (managerState->operatorWireMap->count(operatorId) > 0) {
      refuse(r, "You must unwire operator " + name + " first before it can be removed!");
    }
    if (managerState->operatorNames->count(name) == 0) {
      refuse(r, "Operator " + name + " does not exists! Operator was not removed!");
    }
    // Leaves the name set under the lock, before the coordination record is removed without it.
    managerState->operatorNames->erase(name);
    int token = takeToken(r);
    CORV_LOG_INFO(logger, "Removing operator " << name << "... TxToken: " << token);
    unlockEarly(r);
    send(r, token, [&](int t) { node->unregisterOperatorZookeeper(operatorId, t); });
  });
}

// Deployment and removal of slices ------------------------------------------

void CloudControlImpl::deployOperatorSlice(char* nodeName, char* operatorName, int sliceId, int sliceUId) {
  std::string node_ = text(nodeName);
  std::string name = text(operatorName);
  int nodeId = nodeIdOf(nodeName);
  int operatorId = operatorIdOf(operatorName);
  Payloads p;
  p.payload1 = node_.c_str();
  p.payload2 = name.c_str();
  p.payload4 = nodeId;
  p.payload5 = operatorId;
  p.payload6 = sliceId;
  p.payload7 = sliceUId;
  request(utils::InternalDeployOperatorSliceStep1_SUCCESS, p, "", [&](Request& r) REQUIRES(transactionLock) {
    // A name whose record was never written has no id: nothing to deploy.
    if (managerState->operatorNames->count(name) == 0 || operatorId == -1) {
      refuse(r, "No operator " + formatOperator(operatorId) + " does exist! Please call createOperator first!");
    }
    if (managerState->sliceUIdRecordMap->count(sliceUId) > 0) {
      refuse(r, "Slice with sliceUId: " + std::to_string(sliceUId) + " already exists! Slice was not deployed!");
    }
    // Owned here and deleted when the body ends, however it ends.
    std::unique_ptr<OperatorConfigImpl> config(node->getOperatorConfigImpl(operatorId));
    // An operator without a "slices" parameter counts as having one slice.
    int slices = config->getParameterAsInt("slices", 1);
    if (slices < 1) {
      // Not a slice id the manager chose badly but an unusable operator.
      refuse(r, "Operator " + name + " must have at least 1 slice - instead we got: " + std::to_string(slices) +
                    "! Slice was not deployed!");
    }
    // With slices = 4, ids 0 to 3 pass, while 4 or -1 is refused.
    if (sliceId < 0 || sliceId > slices - 1) {
      refuse(r, "SliceId " + std::to_string(sliceId) + " is out of range! Slice was not deployed!");
    }
    // Nothing goes to a node the directory does not know.
    if (nodeId == -1) refuse(r, "Node " + node_ + " is unknown! Slice was not deployed!");
    CORV_LOG_INFO(logger, "Deploying slice w/ sliceUId: " << sliceUId << "... - TxToken: " << transactionTokenCounter);
    // The slice is written to the coordination store and to sliceUIdRecordMap before the
    // deployment call goes out. Its token is filed in pendingDeployments so that
    // onTransactionToken can mark the uid failed if the node answers with a failure. A uid
    // deployed again also loses any earlier failed mark.
    issue(r, nodeId, [&](int token) REQUIRES(transactionLock) {
      // If this throws, nothing has been recorded yet, and send() fails the token.
      node->registerSliceZookeeper(nodeId, operatorId, sliceId, sliceUId);
      (*managerState->sliceUIdRecordMap)[sliceUId] = new SliceUIdRecord(nodeId, operatorId, sliceId);
      {
        core::lang::Guard<core::lang::Lock> guard(tokenTargetsLock);
        pendingDeployments[token] = sliceUId;
        failedDeployments.erase(sliceUId);
      }
      // A deployment call that throws marks the uid failed at once. The records already made stay,
      // so removal later treats the slice as one that never ran.
      try {
        node->deployOperatorSliceRPC(nodeId, operatorId, sliceId, sliceUId, token);
      } catch (...) {
        // Never sent: the slice runs nowhere.
        {
          core::lang::Guard<core::lang::Lock> guard(tokenTargetsLock);
          pendingDeployments.erase(token);
          failedDeployments.insert(sliceUId);
        }
        throw;
      }
    });
  });
}

void CloudControlImpl::deployOperatorSliceStageTwo(int sliceUId, char* payload3) {
  Payloads p;
  p.payload4 = sliceUId;
  // payload3's text becomes the transaction's message.
  request(utils::InternalDeployOperatorSliceStep2_SUCCESS, p, text(payload3), [&](Request& r) REQUIRES(transactionLock) {
    // The slice's node may have been lost since the first stage.
    SliceUIdRecord* record = sliceRecord(sliceUId);
    if (record == nullptr) {
      refuse(r, "Slice w/ sliceUId: " + std::to_string(sliceUId) + " does not exist! Slice was not deployed!");
    }
    int operatorId = record->getOperatorId();
    // operator[] adds a null entry for a missing key, and each level is created on demand. The
    // first slice of an operator on a node therefore builds the whole chain.
    auto& byOperator = (*managerState->operatorIdNodeIdSliceIdSliceUIdSetMap)[operatorId];
    if (byOperator == nullptr) byOperator = new ManagerState::NodeIdSliceIdSliceUIdSetMap();
    auto& byNode = (*byOperator)[record->getNodeId()];
    if (byNode == nullptr) byNode = new ManagerState::SliceIdSliceUIdSetMap();
    auto& uids = (*byNode)[record->getSliceId()];
    if (uids == nullptr) uids = new ManagerState::SliceUIdSet();
    // This must come before the event wiring below, which finds this slice only through the
    // deployment map.
    uids->insert(sliceUId);

    std::unique_ptr<OperatorConfigImpl> config(node->getOperatorConfigImpl(operatorId));
    // State channels link this slice with every other deployed slice of the same operator; they
    // are on by default.
    if (config->getParameterAsBool("autowireStateChannels", true)) triggerSliceWiringStateFlow(true, sliceUId, r);
    if (managerState->operatorWireMap->count(operatorId) > 0) {
      // Event wiring is done only for an operator that has wires; each direction is on by default.
      if (config->getParameterAsBool("autostartReceiveEvents", true)) wireOrUnwireEventFlowUpstream(sliceUId, true, r);
      if (config->getParameterAsBool("autostartSendEvents", true)) wireOrUnwireEventFlowDownstream(sliceUId, true, r);
    }
  });
}

void CloudControlImpl::removeOperatorSlice(int sliceUId) {
  Payloads p;
  p.payload4 = sliceUId;
  request(utils::InternalRemoveOperatorSliceStep1_SUCCESS, p, "", [&](Request& r) REQUIRES(transactionLock) {
    SliceUIdRecord* record = sliceRecord(sliceUId);
    if (record == nullptr) {
      refuse(r, "Slice w/ sliceUId: " + std::to_string(sliceUId) + " does not exist! Slice was not removed!");
    }
    CORV_LOG_INFO(logger, "Removing slice w/ sliceUId: " << sliceUId << "...");
    // The coordination record goes in this first stage, even for a slice whose deployment failed.
    node->unregisterSliceZookeeper(record->getNodeId(), record->getOperatorId(), record->getSliceId(), sliceUId);
    // A slice whose deployment failed was never wired: there is nothing
    // to unwire.
    bool deployed;
    {
      core::lang::Guard<core::lang::Lock> guard(tokenTargetsLock);
      // Read under tokenTargetsLock because onTransactionToken adds to failedDeployments from the
      // answering thread.
      deployed = failedDeployments.count(sliceUId) == 0;
    }
    // Unwiring must come before the uid leaves the deployment sets, since the event unwiring finds
    // this slice only through them. A slice of an unwired operator keeps its uid there until the
    // second stage.
    if (deployed && managerState->operatorWireMap->count(record->getOperatorId()) > 0) {
      std::unique_ptr<OperatorConfigImpl> config(node->getOperatorConfigImpl(record->getOperatorId()));
      if (config->getParameterAsBool("autowireStateChannels", true)) triggerSliceWiringStateFlow(false, sliceUId, r);
      wireOrUnwireEventFlowUpstream(sliceUId, false, r);
      wireOrUnwireEventFlowDownstream(sliceUId, false, r);
      // Leaves emptied sets and maps in place; the second stage deletes them.
      triggerSliceUnwiringEventFlowRemovalStep(sliceUId);
    }
  });
}

void CloudControlImpl::removeOperatorSliceStageTwo(int sliceUId, char* payload3) {
  Payloads p;
  p.payload4 = sliceUId;
  request(utils::InternalRemoveOperatorSliceStep2_SUCCESS, p, text(payload3), [&](Request& r) REQUIRES(transactionLock) {
    // The slice's node may have been lost since the first stage.
    SliceUIdRecord* record = sliceRecord(sliceUId);
    if (record == nullptr) {
      refuse(r, "Slice w/ sliceUId: " + std::to_string(sliceUId) + " does not exist! Slice was not removed!");
    }
    // Copied because the record is deleted before the map cleanup below needs these values.
    int nodeId = record->getNodeId(), operatorId = record->getOperatorId(), sliceId = record->getSliceId();
    bool failed;
    {
      core::lang::Guard<core::lang::Lock> guard(tokenTargetsLock);
      // Erasing both tells whether the deployment failed and clears the mark, so the uid starts
      // clean if it is deployed again.
      failed = failedDeployments.erase(sliceUId) > 0;
    }
    if (failed) {
      // Its deployment failed on the node, which undid it; the coordination
      // record went in the first stage, so the uid is free again.
      std::string text = "Removed the records of slice w/ sliceUId: " + std::to_string(sliceUId) +
                         ", whose deployment had failed - nothing ran on node: " +
                         (directory() == nullptr ? std::to_string(nodeId) : directory()->formatNodeId(nodeId));
      CORV_LOG_INFO(logger, text);
      r.transaction->addText(text);
      delete record;
      managerState->sliceUIdRecordMap->erase(sliceUId);
      return;
    }
    CORV_LOG_INFO(logger, "Removing slice with sliceUId: " << sliceUId << "... - TxToken: " << transactionTokenCounter);
    // If the removal call cannot be sent, send() ends the body here and the records below stay.
    issue(r, nodeId, [&](int token) { node->removeOperatorSliceRPC(nodeId, operatorId, sliceId, sliceUId, token); });

    // The coordination record went in the first stage: the uid's record
    // goes too, even when the deployment map lacks it (a deployment still
    // under way, whose second stage then finds the slice removed).
    delete record;
    managerState->sliceUIdRecordMap->erase(sliceUId);
    // Cleanup runs bottom-up, and each level that becomes empty is deleted and erased from its
    // parent. If uid 42 was the only slice 0 of operator 7 on node 3, the slice set, the node's
    // map and the operator's map all go.
    auto* deployments = managerState->operatorIdNodeIdSliceIdSliceUIdSetMap;
    auto byOperator = deployments->find(operatorId);
    if (byOperator == deployments->end()) {
      CORV_LOG_WARN(logger,
                    "Data structure [managerState->operatorIdNodeIdSliceIdSliceUIdSetMap] seems to be in an "
                    "inconsistent state!");
      return;
    }
    auto byNode = byOperator->second->find(nodeId);
    if (byNode == byOperator->second->end()) {
      CORV_LOG_WARN(logger, "Data structure [nodeIdSliceIdSliceUIdSetMap] seems to be in an inconsistent state!");
      return;
    }
    auto bySlice = byNode->second->find(sliceId);
    if (bySlice == byNode->second->end()) {
      CORV_LOG_WARN(logger, "Data structure [sliceIdSliceUIdSetMap] seems to be in an inconsistent state!");
      return;
    }
    bySlice->second->erase(sliceUId);
    if (bySlice->second->empty()) {
      delete bySlice->second;
      byNode->second->erase(bySlice);
    }
    if (byNode->second->empty()) {
      delete byNode->second;
      byOperator->second->erase(byNode);
    }
    if (byOperator->second->empty()) {
      delete byOperator->second;
      deployments->erase(byOperator);
    }
  });
}

// Under transactionLock it ends the hand-overs the lost node breaks, removes every slice of that
// node from all records and the coordination store, and collects a removal outcome for each
// deployed one. After the lock it reports those outcomes, fails every token still awaited from the
// node, and finally relaunches the surviving origins.
void CloudControlImpl::onNodeLeave(int nodeId) {
  std::vector<ActionRecordImpl*> removed;
  std::vector<std::pair<int, int>> resumed;  // (origin, destination)
  {
    core::lang::Guard<core::lang::Lock> guard(transactionLock);
    // A hand-over towards the lost node leaves the slice on its origin.
    for (auto destination = handOversInFlight.begin(); destination != handOversInFlight.end();) {
      auto migration = slicesInProcessOfMigration->find(*destination);
      SliceUIdRecord* to = sliceRecord(*destination);
      SliceUIdRecord* from = migration == slicesInProcessOfMigration->end() ? nullptr : sliceRecord(migration->second);
      bool ends = to == nullptr || from == nullptr || to->getNodeId() == nodeId || from->getNodeId() == nodeId;
      if (!ends) {
        ++destination;
        continue;
      }
      if (from != nullptr && from->getNodeId() != nodeId) resumed.emplace_back(migration->second, *destination);
      destination = handOversInFlight.erase(destination);
    }
    // Every deployed slice of the lost node leaves the deployment map, its migration entry, its
    // record and the coordination store.
    for (auto& byOperator : *managerState->operatorIdNodeIdSliceIdSliceUIdSetMap) {
      auto byNode = byOperator.second->find(nodeId);
      if (byNode == byOperator.second->end()) continue;
      for (auto& bySlice : *byNode->second) {
        for (int sliceUId : *bySlice.second) {
          slicesInProcessOfMigration->erase(sliceUId);
          auto record = managerState->sliceUIdRecordMap->find(sliceUId);
          if (record != managerState->sliceUIdRecordMap->end()) {
            delete record->second;
            managerState->sliceUIdRecordMap->erase(record);
          }
          // Guarded so that one failing coordination call does not stop the sweep.
          guarded("Unregistering a slice of a lost node", [&] {
            node->unregisterSliceZookeeper(nodeId, byOperator.first, bySlice.first, sliceUId);
          });
          // The bare record carries only the uid, as payload4; its null texts become "" copies.
          removed.push_back(new ActionRecordImpl(corvalinthus::RemoveOperatorSlice_SUCCESS, nullptr, nullptr, nullptr,
                                                 sliceUId, 0, 0, 0, nullptr));
        }
        delete bySlice.second;
      }
      delete byNode->second;
      byOperator.second->erase(byNode);
    }
    // Slices whose deployment had not completed: their records go too, so
    // that the uid can be deployed again; the deployment itself fails below.
    for (auto record = managerState->sliceUIdRecordMap->begin(); record != managerState->sliceUIdRecordMap->end();) {
      if (record->second->getNodeId() != nodeId) {
        ++record;
        continue;
      }
      int sliceUId = record->first;
      SliceUIdRecord* slice = record->second;
      slicesInProcessOfMigration->erase(sliceUId);
      guarded("Unregistering a slice of a lost node", [&] {
        node->unregisterSliceZookeeper(nodeId, slice->getOperatorId(), slice->getSliceId(), sliceUId);
      });
      delete slice;
      record = managerState->sliceUIdRecordMap->erase(record);
    }
  }
  // Reported after the lock has been given back, because a request the manager makes from the
  // callback takes transactionLock again. Each record is deleted after its callback.
  for (ActionRecordImpl* record : removed) {
    guarded("Manager::onActionCompleted", [&] { manager->onActionCompleted(record); });
    delete record;
  }
  // Requests the lost node never answered will not be answered: they fail,
  // so that their transactions complete.
  std::vector<int> unanswered;
  {
    // Collected first, because onTransactionToken erases from tokenTargets and takes
    // tokenTargetsLock itself, so it cannot run inside this loop.
    core::lang::Guard<core::lang::Lock> guard(tokenTargetsLock);
    for (const auto& target : tokenTargets) {
      if (target.second == nodeId) unanswered.push_back(target.first);
    }
  }
  std::string reason = "Node " + Directory::getInstance()->formatNodeId(nodeId) + " was lost before it answered";
  for (int token : unanswered) {
    CORV_LOG_ERROR(logger, "TxToken: " << token << " - " << reason);
    // Failing a deployment token this way also marks its uid failed, in onTransactionToken.
    onTransactionToken(false, token, &reason[0]);
  }
  // Origins are relaunched last, after the lost node's tokens have failed.
  for (const auto& migration : resumed) resumeOrigin(migration.first, migration.second);
}

// Slice control -------------------------------------------------------------

void CloudControlImpl::syncOperatorSlice(int sliceUIdSrc, int sliceUIdDest) {
  Payloads p;
  p.payload4 = sliceUIdSrc;
  p.payload5 = sliceUIdDest;
  request(utils::InternalSyncOperatorSlice_SUCCESS, p, "", [&](Request& r) REQUIRES(transactionLock) {
    // Both slices need records, and a deployment that neither failed nor is still unanswered. The
    // call goes to the source's node and carries the destination's details.
    SliceUIdRecord* src = sliceRecord(sliceUIdSrc);
    if (src == nullptr) {
      refuse(r, "Slice w/ sliceUId: " + std::to_string(sliceUIdSrc) + " does not exist! Slices were not sync'ed!");
    }
    SliceUIdRecord* dest = sliceRecord(sliceUIdDest);
    if (dest == nullptr) {
      refuse(r, "Slice w/ sliceUId: " + std::to_string(sliceUIdDest) + " does not exist! Slices were not sync'ed!");
    }
    // A slice whose deployment failed, or is not answered yet, runs
    // nowhere: nobody would answer.
    for (int uid : {sliceUIdSrc, sliceUIdDest}) {
      bool deployed;
      {
        core::lang::Guard<core::lang::Lock> guard(tokenTargetsLock);
        deployed = failedDeployments.count(uid) == 0;
        // Any deployment token still unanswered for the uid means the slice does not count as
        // deployed yet.
        for (const auto& pending : pendingDeployments) deployed = deployed && pending.second != uid;
      }
      if (!deployed) {
        refuse(r, "Slice w/ sliceUId: " + std::to_string(uid) +
                      " is not deployed on its node! Slices were not sync'ed!");
      }
    }
    CORV_LOG_INFO(logger, "Sync'ing slice with slice w/ sliceUId: " << sliceUIdSrc
                                                                    << "... TxToken: " << transactionTokenCounter);
    std::unique_ptr<OperatorConfigImpl> config(node->getOperatorConfigImpl(src->getOperatorId()));
    char noorder[] = "noorder";
    // Processing stops for every layer type other than "deterministic"; with no layerType, the
    // default "noorder" gives true.
    bool stopProcessing = std::string(config->getParameter("layerType", noorder)) != "deterministic";
    // The destination's node answers it: its loss fails it too.
    issue(r, src->getNodeId(), dest->getNodeId(), [&](int token) {
      node->syncOperatorSliceRPC(src->getNodeId(), src->getOperatorId(), src->getSliceId(), sliceUIdSrc,
                                 dest->getNodeId(), dest->getOperatorId(), dest->getSliceId(), sliceUIdDest,
                                 stopProcessing, token);
    });
  });
}

// The forms without a mode use ALL.
void CloudControlImpl::launchOperatorSlice(int sliceUId) { launchOperatorSlice(sliceUId, ALL); }

void CloudControlImpl::launchOperatorSlice(int sliceUId, LaunchTeardownMode launchTeardownMode) {
  launchOrTearDown(true, sliceUId, launchTeardownMode);
}

void CloudControlImpl::tearDownOperatorSlice(int sliceUId) { tearDownOperatorSlice(sliceUId, ALL); }

void CloudControlImpl::tearDownOperatorSlice(int sliceUId, LaunchTeardownMode launchTeardownMode) {
  launchOrTearDown(false, sliceUId, launchTeardownMode);
}

void CloudControlImpl::launchOrTearDown(bool launch, int sliceUId, LaunchTeardownMode mode) {
  // A value outside the six modes is carried out (and reported) as ALL.
  int value = modeValue(mode);
  // The outcome's action is chosen from the mode actually carried out, so a manager that passed 99
  // is told of an ALL launch or teardown.
  LaunchTeardownMode effective = isLaunchMode(value) ? static_cast<LaunchTeardownMode>(value) : ALL;
  Payloads p;
  p.payload4 = sliceUId;
  utils::ActionInternal action =
      launch ? utils::launchActionInternal(effective) : utils::tearDownActionInternal(effective);
  request(action, p, "", [&](Request& r) REQUIRES(transactionLock) {
    SliceUIdRecord* record = sliceRecord(sliceUId);
    if (record == nullptr) {
      refuse(r, "Slice w/ sliceUId: " + std::to_string(sliceUId) + " does not exist! Slice was not " +
                    (launch ? "launched!" : "torn down!"));
    }
    if (launch) {
      CORV_LOG_INFO(logger, "Launching slice w/ sliceUId: " << sliceUId << "... TxToken: " << transactionTokenCounter);
    } else {
      CORV_LOG_INFO(logger,
                    "Tearing down slice with sliceUId: " << sliceUId << "... TxToken: " << transactionTokenCounter);
    }
    // RECEIVE and SEND only wire or unwire the slice's event flow with its wired operators,
    // upstream or downstream, and send no launch or teardown call. Every other mode sends that
    // call to the slice's node, with the mode.
    if (effective == RECEIVE) {
      wireOrUnwireEventFlowUpstream(sliceUId, launch, r);
    } else if (effective == SEND) {
      wireOrUnwireEventFlowDownstream(sliceUId, launch, r);
    } else {
      issue(r, record->getNodeId(), [&](int token) {
        if (launch) {
          node->launchOperatorSliceRPC(record->getNodeId(), record->getOperatorId(), record->getSliceId(), sliceUId,
                                       effective, token);
        } else {
          node->tearDownOperatorSliceRPC(record->getNodeId(), record->getOperatorId(), record->getSliceId(), sliceUId,
                                         effective, token);
        }
      });
    }
  });
}

void CloudControlImpl::checkpointOperatorSlice(int sliceUId) {
  Payloads p;
  p.payload4 = sliceUId;
  request(utils::InternalCheckpointOperatorSlice_SUCCESS, p, "", [&](Request& r) REQUIRES(transactionLock) {
    SliceUIdRecord* record = sliceRecord(sliceUId);
    if (record == nullptr) {
      refuse(r, "Slice with uid " + std::to_string(sliceUId) + " does not exist! Slice was not checkpointed!");
    }
    // A single call to the slice's node; its answer settles the transaction.
    issue(r, record->getNodeId(), [&](int token) {
      node->checkpointOperatorSliceRPC(record->getNodeId(), record->getOperatorId(), record->getSliceId(), sliceUId,
                                       token);
    });
  });
}

void CloudControlImpl::recoverOperatorSlice(int sliceUId) {
  Payloads p;
  p.payload4 = sliceUId;
  request(utils::InternalRecoverOperatorSlice_SUCCESS, p, "", [&](Request& r) REQUIRES(transactionLock) {
    SliceUIdRecord* record = sliceRecord(sliceUId);
    if (record == nullptr) {
      refuse(r, "Slice with uid " + std::to_string(sliceUId) + " does not exist! Slice was not recovered!");
    }
    // Like a checkpoint, this is a single call to the slice's node.
    issue(r, record->getNodeId(), [&](int token) {
      node->recoverOperatorSliceRPC(record->getNodeId(), record->getOperatorId(), record->getSliceId(), sliceUId,
                                    token);
    });
  });
}

// Parameters, manager state, shut-down --------------------------------------

void CloudControlImpl::updateNodeParameter(char* nodeName, char* key, char* value) {
  // Not a transaction: there is no token and no outcome for the manager, and failures are only
  // logged. The call is made while holding transactionLock.
  int nodeId = nodeIdOf(nodeName);
  core::lang::Guard<core::lang::Lock> guard(transactionLock);
  if (nodeId == -1) {
    CORV_LOG_ERROR(logger, "Node " << text(nodeName) << " is unknown! Node parameter was not updated!");
  } else {
    guarded("Updating a node parameter", [&] { node->updateParameterRPC(nodeId, -1, -1, -1, key, value); });
  }
}

// Works like the node version but for one slice, and it also runs the transaction scan once the
// lock is free.
void CloudControlImpl::updateSliceParameter(int sliceUId, char* key, char* value) {
  {
    core::lang::Guard<core::lang::Lock> guard(transactionLock);
    SliceUIdRecord* record = sliceRecord(sliceUId);
    if (record == nullptr) {
      CORV_LOG_ERROR(logger, "Slice with uid " << sliceUId << " does not exist! Slice parameter was not updated!");
    } else {
      guarded("Updating a slice parameter", [&] {
        node->updateParameterRPC(record->getNodeId(), record->getOperatorId(), record->getSliceId(), sliceUId, key,
                                 value);
      });
    }
  }
  onTransactionCompleted();
}

// Runs without transactionLock. The buffers serializeState appends stay the manager's until they
// are handed back through onReleaseBuffer.
void CloudControlImpl::checkpointManagerState() {
  std::list<Buffer*> buffers;
  bool serialized = false;
  guarded("Manager::serializeState", [&] {
    manager->serializeState(&buffers);
    serialized = true;
  });
  // What a failed serializeState appended is no state: the last good save
  // stays. Its blocks are handed back all the same.
  if (serialized) {
    guarded("Saving the manager state", [&] { node->checkpointManagerUserStateZookeeper(&buffers); });
  } else {
    CORV_LOG_ERROR(logger, "Manager state was not saved - the previous save is kept");
  }
  // Every buffer, saved or not, goes back to the manager and is then deleted; a failing release
  // does not stop the others.
  for (Buffer* buffer : buffers) {
    guarded("Manager::onReleaseBuffer", [&] { manager->onReleaseBuffer(buffer->getData()); });
    delete buffer;
  }
}

void CloudControlImpl::shutDownNode(char* nodeName) {
  int nodeId = nodeIdOf(nodeName);
  // Refused without any remote call when the name gives no id.
  if (nodeId == -1) {
    CORV_LOG_ERROR(logger, "Node " << text(nodeName) << " is unknown! Node was not shut down!");
    return;
  }
  guarded("Shutting down a node", [&] { node->shutDownNodeRPC(nodeId); });
}

void CloudControlImpl::shutDown() {
  // A failure to shut down is only logged.
  guarded("Shutting down", [&] { node->shutDownNode(); });
}

// Adapter relays ------------------------------------------------------------

int CloudControlImpl::connectToAdapter(char* hostname, int port) {
  // The result is -1 when there is no manager container or when connecting throws.
  int portId = -1;
  if (managerContainer != nullptr) {
    guarded("Connecting an adapter", [&] { portId = managerContainer->connectToAdapter(hostname, port); });
  }
  return portId;
}

int CloudControlImpl::bindAdapter(char* hostname, int port) {
  // Unlike connectToAdapter, this returns 0 in those cases.
  int portId = 0;
  if (managerContainer != nullptr) {
    guarded("Binding an adapter", [&] { portId = managerContainer->bindAdapter(hostname, port); });
  }
  return portId;
}

void CloudControlImpl::disconnectAdapter(int sourceId) {
  if (managerContainer == nullptr) return;
  guarded("Disconnecting an adapter", [&] { managerContainer->disconnectAdapter(sourceId); });
}

void CloudControlImpl::writeAdapter(void* buf, int size, int sourceId) {
  if (managerContainer == nullptr) return;
  // Writes and reads hold transactionLock, so they never run at the same time as a request body.
  core::lang::Guard<core::lang::Lock> guard(transactionLock);
  guarded("Writing to an adapter", [&] { managerContainer->writeDataAdapter(buf, size, sourceId); });
}

void CloudControlImpl::readAdapter(void* buf, int size, int sourceId) {
  if (managerContainer == nullptr) return;
  core::lang::Guard<core::lang::Lock> guard(transactionLock);
  guarded("Reading from an adapter", [&] { managerContainer->readDataAdapter(buf, size, sourceId); });
}

// Wiring --------------------------------------------------------------------

void CloudControlImpl::wireOperator(char* operatorNameSrc, char* operatorNameDest) {
  wireOrUnwireOperator(true, operatorNameSrc, operatorNameDest);
}

void CloudControlImpl::unwireOperator(char* operatorNameSrc, char* operatorNameDest) {
  wireOrUnwireOperator(false, operatorNameSrc, operatorNameDest);
}

// Wiring adds a record for each operator as needed, links the pair, wires every deployed slice
// pair and then writes the coordination store. Unwiring unwires the slice pairs, removes the link,
// drops records left with no wire and then removes the coordination entry.
void CloudControlImpl::wireOrUnwireOperator(bool wire, char* operatorNameSrc, char* operatorNameDest) {
  std::string src = text(operatorNameSrc), dest = text(operatorNameDest);
  int srcId = operatorIdOf(operatorNameSrc), destId = operatorIdOf(operatorNameDest);
  // The directory's names; a name it does not know (the request is then
  // refused) as given, so the description names both operators.
  auto named = [](int id, const std::string& given) {
    // An id of -1, or an empty name from the directory, falls back to the text the manager gave.
    std::string known = id == -1 ? std::string() : operatorNameOf(id);
    return known.empty() ? given : known;
  };
  // Only the wiring message uses the directory's names; unwiring names the operators as they were
  // passed.
  std::string message = wire ? "Wiring operator " + named(srcId, src) + " with operator " + named(destId, dest)
                             : "Unwiring operator " + src + " with operator " + dest;
  Payloads p;
  p.payload1 = src.c_str();
  p.payload2 = dest.c_str();
  p.payload4 = srcId;
  p.payload5 = destId;
  utils::ActionInternal action = wire ? utils::InternalWireOperator_SUCCESS : utils::InternalUnwireOperator_SUCCESS;
  request(action, p, message, [&](Request& r) REQUIRES(transactionLock) {
    // Walks pointers so each name can be paired with its id; a failed check for either name
    // refuses the request.
    for (const std::string* name : {&src, &dest}) {
      int id = name == &src ? srcId : destId;
      if (managerState->operatorNames->count(*name) == 0 || id == -1) {
        refuse(r, "No operator w/ operatorName: " + *name + " found! Please call createOperator first!");
      }
    }
    auto* wireMap = managerState->operatorWireMap;
    if (wire) {
      for (int id : {srcId, destId}) {
        // A self-wire (src == dest) makes one record whose own id lands in both of its sets.
        if (wireMap->count(id) == 0) (*wireMap)[id] = new OperatorRecord();
      }
      (*wireMap)[srcId]->getDownstreamOperatorSet()->insert(destId);
      (*wireMap)[destId]->getUpstreamOperatorSet()->insert(srcId);
      // Every deployed slice pair gets an event wire. If either side has no deployed slices, no
      // call is sent, and slices deployed later are wired in their own second stage.
      triggerSliceWiringEventFlow(true, srcId, destId, 0, 0, true, true, r);
      node->registerOperatorWiringZookeeper(srcId, destId);
      return;
    }
    triggerSliceWiringEventFlow(false, srcId, destId, 0, 0, true, true, r);
    auto srcRecord = wireMap->find(srcId);
    if (srcRecord != wireMap->end()) srcRecord->second->getDownstreamOperatorSet()->erase(destId);
    auto destRecord = wireMap->find(destId);
    if (destRecord != wireMap->end()) destRecord->second->getUpstreamOperatorSet()->erase(srcId);
    for (int id : {srcId, destId}) {
      auto record = wireMap->find(id);
      // Records with no wire left are deleted, so operators without wires drop out of
      // operatorWireMap, which removeOperator and dispose check.
      if (record != wireMap->end() && record->second->getUpstreamOperatorSet()->empty() &&
          record->second->getDownstreamOperatorSet()->empty()) {
        delete record->second;
        wireMap->erase(record);
      }
    }
    node->unregisterOperatorWiringZookeeper(srcId, destId);
  });
}

// For each source slice and each destination slice that pass their filters, one call goes to the
// source's node and, when it differs, one to the destination's node, each under its own token.
// With 2 source slices on node 1 and 3 destination slices on nodes 1, 1 and 2, that gives 6 pairs
// and 8 calls. A filter counts only when its all-flag is false.
void CloudControlImpl::triggerSliceWiringEventFlow(bool wire, int operatorIdSrc, int operatorIdDest,
                                                   int sliceUIdSrcFilter, int sliceUIdDestFilter, bool allSlicesSrc,
                                                   bool allSlicesDest, Request& r) {
  auto* deployments = managerState->operatorIdNodeIdSliceIdSliceUIdSetMap;
  auto src = deployments->find(operatorIdSrc);
  auto dest = deployments->find(operatorIdDest);
  // Nothing is sent unless both operators have deployed slices.
  if (src == deployments->end() || dest == deployments->end()) return;
  CORV_LOG_INFO(logger, (wire ? "Triggering operator wiring for operator "
                              : "Triggering operator unwiring for operator ")
                            << formatOperator(operatorIdSrc) << " to operator " << formatOperator(operatorIdDest));
  const char* line = wire ? "Triggering slice wiring (event) for " : "Triggering slice unwiring (event) for ";
  for (auto& srcNode : *src->second) {
    for (auto& srcSlice : *srcNode.second) {
      for (int srcUId : *srcSlice.second) {
        if (!allSlicesSrc && srcUId != sliceUIdSrcFilter) continue;
        for (auto& destNode : *dest->second) {
          for (auto& destSlice : *destNode.second) {
            for (int destUId : *destSlice.second) {
              if (!allSlicesDest && destUId != sliceUIdDestFilter) continue;
              std::string pair = formatSlice(srcNode.first, operatorIdSrc, srcSlice.first, srcUId) + " to " +
                                 formatSlice(destNode.first, operatorIdDest, destSlice.first, destUId);
              // Each call takes its own token through issue(). A failed send ends the whole
              // request, so later pairs are not wired.
              auto sendTo = [&](int target) REQUIRES(transactionLock) {
                CORV_LOG_DEBUG(logger, line << pair << " TxToken: " << transactionTokenCounter);
                issue(r, target, [&](int token) {
                  node->wireOperatorSliceRPC(target, true, wire, srcNode.first, operatorIdSrc, srcSlice.first, srcUId,
                                             destNode.first, operatorIdDest, destSlice.first, destUId, token);
                });
              };
              sendTo(srcNode.first);
              if (destNode.first != srcNode.first) sendTo(destNode.first);
            }
          }
        }
      }
    }
  }
}

// Pairs the slice with every other deployed slice of its own operator, under the same node rule.
// For uids 5 and 6 on node 1 and uid 7 on node 2, wiring 5 sends one call for 5–6 and two for 5–7.
void CloudControlImpl::triggerSliceWiringStateFlow(bool wire, int sliceUId, Request& r) {
  SliceUIdRecord* record = sliceRecord(sliceUId);
  if (record == nullptr) return;
  int nodeId = record->getNodeId(), operatorId = record->getOperatorId(), sliceId = record->getSliceId();
  auto* deployments = managerState->operatorIdNodeIdSliceIdSliceUIdSetMap;
  auto byOperator = deployments->find(operatorId);
  if (byOperator == deployments->end()) return;
  const char* line = wire ? "Triggering slice wiring (state) for " : "Triggering slice unwiring (state) for ";
  for (auto& otherNode : *byOperator->second) {
    for (auto& otherSlice : *otherNode.second) {
      for (int otherUId : *otherSlice.second) {
        // The slice itself may already be in the map, since the second stage inserts it first, so
        // it is skipped here.
        if (otherUId == sliceUId) continue;
        CORV_LOG_DEBUG(logger, line << formatSlice(nodeId, operatorId, sliceId, sliceUId) << " to "
                                    << formatSlice(otherNode.first, operatorId, otherSlice.first, otherUId)
                                    << " TxToken: " << transactionTokenCounter);
        auto sendTo = [&](int target) REQUIRES(transactionLock) {
          issue(r, target, [&](int token) {
            node->wireOperatorSliceRPC(target, false, wire, nodeId, operatorId, sliceId, sliceUId, otherNode.first,
                                       operatorId, otherSlice.first, otherUId, token);
          });
        };
        sendTo(nodeId);
        if (otherNode.first != nodeId) sendTo(otherNode.first);
      }
    }
  }
}

// All slices of each upstream operator are paired with this slice only.
void CloudControlImpl::wireOrUnwireEventFlowUpstream(int sliceUId, bool wire, Request& r) {
  SliceUIdRecord* record = sliceRecord(sliceUId);
  if (record == nullptr) return;
  auto found = managerState->operatorWireMap->find(record->getOperatorId());
  if (found == managerState->operatorWireMap->end()) return;
  // A copy: a self-wired operator's expansion must not see its own set change.
  std::set<int> upstream = *found->second->getUpstreamOperatorSet();
  for (int operatorId : upstream) {
    triggerSliceWiringEventFlow(wire, operatorId, record->getOperatorId(), 0, sliceUId, true, false, r);
  }
}

// This slice is paired with all slices of each downstream operator.
void CloudControlImpl::wireOrUnwireEventFlowDownstream(int sliceUId, bool wire, Request& r) {
  SliceUIdRecord* record = sliceRecord(sliceUId);
  if (record == nullptr) return;
  auto found = managerState->operatorWireMap->find(record->getOperatorId());
  if (found == managerState->operatorWireMap->end()) return;
  // Copied for the same reason as the upstream set.
  std::set<int> downstream = *found->second->getDownstreamOperatorSet();
  for (int operatorId : downstream) {
    triggerSliceWiringEventFlow(wire, record->getOperatorId(), operatorId, sliceUId, 0, false, true, r);
  }
}

// Removes the uid from every set of every operator, leaving any emptied containers for
// removeOperatorSliceStageTwo.
void CloudControlImpl::triggerSliceUnwiringEventFlowRemovalStep(int sliceUId) {
  for (auto& byOperator : *managerState->operatorIdNodeIdSliceIdSliceUIdSetMap) {
    for (auto& byNode : *byOperator.second) {
      for (auto& bySlice : *byNode.second) bySlice.second->erase(sliceUId);
    }
  }
}

// Migration -----------------------------------------------------------------

void CloudControlImpl::migrateOperatorSlice(int sliceUId, int sliceUIdDest, char* nodeNameNew) {
  std::string operatorName;
  int sliceId = 0;
  // Files the migration as destination uid to origin uid, then deploys the destination on the new
  // node with the origin's operator and slice id; the step callbacks carry it on from there.
  core::lang::Guard<core::lang::Lock> guard(transactionLock);
  SliceUIdRecord* record = sliceRecord(sliceUId);
  if (record == nullptr) {
    // Released explicitly because the method goes on after the lock is no longer needed.
    guard.release();
    CORV_LOG_ERROR(logger, "Slice w/ sliceUId: " << sliceUId << " does not exist! Slice was not migrated!");
    return;
  }
  auto running = slicesInProcessOfMigration->find(sliceUIdDest);
  if (running != slicesInProcessOfMigration->end()) {
    // Taking the entry over would leave the running migration's destination
    // deployed but never launched, and its origin running.
    std::string reason = "Slice w/ sliceUId: " + std::to_string(sliceUIdDest) +
                         " is already the destination of the migration of slice w/ sliceUId: " +
                         std::to_string(running->second) + "! Slice was not migrated!";
    std::string nodeName = text(nodeNameNew);
    std::string name = operatorNameOf(record->getOperatorId());
    // The refusal is reported as a failed deployment of the destination, without a transaction.
    // The record copies the two texts, and reason lives until after the callback.
    std::unique_ptr<ActionRecordImpl> refused(new ActionRecordImpl(
        corvalinthus::DeployOperatorSlice_FAILED, &nodeName[0], &name[0], nullptr, nodeIdOf(nodeNameNew),
        record->getOperatorId(), record->getSliceId(), sliceUIdDest, &reason[0]));
    // The lock is given back before the manager is called.
    guard.release();
    CORV_LOG_ERROR(logger, reason);
    guarded("Manager::onActionCompleted", [&] { manager->onActionCompleted(refused.get()); });
    return;
  }
  (*slicesInProcessOfMigration)[sliceUIdDest] = sliceUId;
  // Copied under the lock, because the record may change once the lock is given back.
  operatorName = operatorNameOf(record->getOperatorId());
  sliceId = record->getSliceId();
  guard.release();
  CORV_LOG_INFO(logger, "Triggering automatic slice deployment for slice migration: "
                            << sliceUId << " >> " << sliceUIdDest << " - slice migration step: 1");
  // deployOperatorSlice goes through request(), which takes transactionLock itself; this is why
  // the lock was released first.
  deployOperatorSlice(nodeNameNew, &operatorName[0], sliceId, sliceUIdDest);
}

// The caller holds transactionLock. As destination, the uid is looked up directly by key. As
// origin, all entries are scanned, and if one origin has several the last in key order wins:
// entries 20→10 and 30→10 give destination 30.
bool CloudControlImpl::migrationOf(int sliceUId, bool asOrigin, int* origin, int* destination) {
  if (!asOrigin) {
    auto found = slicesInProcessOfMigration->find(sliceUId);
    if (found == slicesInProcessOfMigration->end()) return false;
    *destination = found->first;
    *origin = found->second;
    return true;
  }
  bool found = false;
  for (auto& entry : *slicesInProcessOfMigration) {
    if (entry.second == sliceUId) {
      *destination = entry.first;
      *origin = entry.second;
      found = true;
    }
  }
  return found;
}

// Steps 1 to 4 report the destination uid; steps 5 and 6 report the origin. Each completed step
// starts the next one: 1 launches the destination in CONSUME mode, 2 synchronises origin to
// destination, 3 launches the destination fully, 4 tears the origin down, 5 removes the origin,
// and 6 only ends the migration. A uid with no migration is ignored.
void CloudControlImpl::migrationStep(int step, int sliceUId) {
  int origin = 0, destination = 0;
  bool running;
  {
    core::lang::Guard<core::lang::Lock> guard(transactionLock);
    running = migrationOf(sliceUId, step >= 5, &origin, &destination);
    // Step 6 removes the entry under the lock; origin and destination have already been copied for
    // the log line.
    if (running && step == 6) slicesInProcessOfMigration->erase(destination);
    // From the synchronisation on the origin may be stopped; once the
    // destination processes, the origin goes.
    if (running && step == 2) handOversInFlight.insert(destination);
    if (running && step == 4) handOversInFlight.erase(destination);
  }
  // The calls below take transactionLock themselves, so they run only after it is released.
  if (!running) return;
  static const char* const kTexts[] = {
      "Triggering automatic slice launch for slice migration: ",
      "Triggering automatic slice synchronization for slice migration: ",
      "Triggering automatic slice launch (ALL) for slice migration: ",
      "Triggering automatic slice tear down for slice migration: ",
      "Triggering automatic slice removal for slice migration: ",
  };
  if (step == 6) {
    CORV_LOG_INFO(logger, "Slice migration: " << origin << " >> " << destination << " - completed.");
    return;
  }
  // kTexts[step - 1] names the action of the next step, which the log numbers step + 1: completing
  // step 1 logs step 2.
  CORV_LOG_INFO(logger, kTexts[step - 1] << origin << " >> " << destination
                                         << " - slice migration step: " << step + 1);
  switch (step) {
    case 1:
      launchOperatorSlice(destination, CONSUME);
      break;
    case 2:
      syncOperatorSlice(origin, destination);
      break;
    case 3:
      launchOperatorSlice(destination);
      break;
    case 4:
      tearDownOperatorSlice(origin);
      break;
    default:
      removeOperatorSlice(origin);
      break;
  }
}

void CloudControlImpl::onMigrationStep1Completed(int sliceUId) { migrationStep(1, sliceUId); }
void CloudControlImpl::onMigrationStep2Completed(int sliceUId) { migrationStep(2, sliceUId); }
void CloudControlImpl::onMigrationStep3Completed(int sliceUId) { migrationStep(3, sliceUId); }
void CloudControlImpl::onMigrationStep4Completed(int sliceUId) { migrationStep(4, sliceUId); }
void CloudControlImpl::onMigrationStep5Completed(int sliceUId) { migrationStep(5, sliceUId); }
void CloudControlImpl::onMigrationStep6Completed(int sliceUId) { migrationStep(6, sliceUId); }

// A failed step ends the migration. If the failure falls between the completion of step 2 and that
// of step 4, the origin may have stopped processing, so it is launched to process again.
void CloudControlImpl::onMigrationStepFailed(int step, int sliceUId) {
  int origin = 0, destination = 0;
  bool running;
  bool handingOver = false;
  {
    core::lang::Guard<core::lang::Lock> guard(transactionLock);
    running = migrationOf(sliceUId, step >= 5, &origin, &destination);
    // A migration that cannot go on blocks nothing useful; its entry would
    // only mislead a later step of the same slices.
    if (running) {
      slicesInProcessOfMigration->erase(destination);
      // True only while the hand-over mark set at step 2 is still present.
      handingOver = handOversInFlight.erase(destination) > 0;
    }
  }
  if (running) {
    CORV_LOG_WARN(logger, "Slice migration: " << origin << " >> " << destination << " - failed at step " << step
                                              << ".");
  }
  if (handingOver) resumeOrigin(origin, destination);
}

void CloudControlImpl::resumeOrigin(int origin, int destination) {
  CORV_LOG_INFO(logger, "Slice migration: " << origin << " >> " << destination
                                            << " - ended before the hand-over: the slice stays on its origin, which "
                                               "processes again");
  Payloads p;
  p.payload4 = origin;
  // Runs as its own NOOP request, so the relaunch gets a token and a transaction; if the origin's
  // record is gone, nothing is sent.
  request(utils::InternalNOOP, p, "", [&](Request& r) REQUIRES(transactionLock) {
    SliceUIdRecord* record = sliceRecord(origin);
    if (record == nullptr) return;
    issue(r, record->getNodeId(), [&](int token) {
      node->launchOperatorSliceRPC(record->getNodeId(), record->getOperatorId(), record->getSliceId(), origin,
                                   PROCESS, token);
    });
  });
}

// Completions ---------------------------------------------------------------

void CloudControlImpl::onTransactionToken(bool success, int transactionToken, char* payload) {
  {
    core::lang::Guard<core::lang::Lock> guard(tokenTargetsLock);
    // Erasing by key drops every node filed for the token, so a sync answered by one node no
    // longer fails when the other node is lost.
    tokenTargets.erase(transactionToken);
    auto deployment = pendingDeployments.find(transactionToken);
    if (deployment != pendingDeployments.end()) {
      // Example: token 7 for uid 42 fails, so 42 goes into failedDeployments, and
      // removeOperatorSliceStageTwo later frees its record without a removal call.
      if (!success) failedDeployments.insert(deployment->second);
      pendingDeployments.erase(deployment);
    }
  }
  // The transaction-level handling runs after tokenTargetsLock has been given back.
  Transaction::onTransactionToken(transactionsSet, transactionsSetLock, success, transactionToken, payload);
}

void CloudControlImpl::onTransactionCompleted() {
  // Delegates to Transaction's shared scan over all registered transactions.
  Transaction::onTransactionCompleted(transactionsSet, transactionsSetLock);
}

}  // namespace interface
}  // namespace corvalinthus
