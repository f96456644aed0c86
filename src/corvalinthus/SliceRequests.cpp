/*
 * Builds the slice requests a manager issues (deploy, remove, launch, tear down, wire, sync,
 * parameter update, checkpoint, recover) and carries them out on the node that holds the slice.
 * Each builder fills a ControlMessage. dispatchRequest hands it straight to handleRequest when the
 * target is this node, and otherwise sends it through the node. handleRequest routes the message
 * to one handler per type. Most handlers take the registry's write lock while they look up
 * containers and change them, and they report through node->answer under the request's transaction
 * token. Some of them, such as sync, checkpoint and recover, hand the token to the container
 * instead. An exception that escapes a handler becomes a failure answer.
 */
#include "corvalinthus/SliceRequests.h"

#include <memory>
#include <string>
#include <vector>

#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/RuntimeException.h"
#include "core/lang/Throwable.h"
#include "core/util/Logging.h"
#include "corvalinthus/ContainerRegistry.h"
#include "corvalinthus/AdapterConnections.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/OperatorContainer.h"
#include "corvalinthus/StartStopType.h"
#include "corvalinthus/ThreadPool.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/LayerLogging.h"

namespace corvalinthus {

namespace {

std::string format(int nodeId) { return Directory::getInstance()->formatNodeId(nodeId); }

std::string formatOperator(int operatorId) { return Directory::getInstance()->formatOperatorId(operatorId); }

// A decimal integer of plain digits that fits an int, else false.
bool parseDecimalInt(const std::string& text, int* value) {
  // At most ten digits keeps the running number within long long: the largest is 9,999,999,999,
  // before the range check below.
  if (text.empty() || text.size() > 10) return false;
  long long number = 0;
  for (char c : text) {
    // Signs, spaces and any other character are refused. Leading zeros are accepted, so "007"
    // gives 7.
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  // Example: "2147483648" has ten digits and passes the length test but fails here; "2147483647"
  // passes.
  if (number > 2147483647LL) return false;
  *value = static_cast<int>(number);
  return true;
}

}  // namespace

std::string SliceRequests::sliceText(int sliceId, int sliceUId) {
  // Example: sliceText(4, 17) gives " - sliceId: 4 - sliceUId: 17". The leading separator lets it
  // follow the operator text directly.
  return " - sliceId: " + std::to_string(sliceId) + " - sliceUId: " + std::to_string(sliceUId);
}

std::vector<char> SliceRequests::cText(const std::string& bytes) {
  // A NUL-terminated copy for the callees that take char*. Example: "ab" becomes 'a', 'b', '\0'.
  // The pointer is valid only while the vector lives, so callers keep the vector in a local across
  // the call.
  std::vector<char> text(bytes.begin(), bytes.end());
  text.push_back('\0');
  return text;
}

SliceRequests::SliceRequests(Node* node, int nodeId, ContainerRegistry* registry,
                             AdapterConnections* adapterConnections, ThreadPool* processing)
    : logger(core::util::getLogger("corvalinthus.Node")),
      node(node),
      nodeId(nodeId),
      registry(registry),
      adapterConnections(adapterConnections),
      processing(processing) {}

// Handling ------------------------------------------------------------------

void SliceRequests::dispatchRequest(ControlMessage* message, int targetNodeId) {
  // A request addressed to this node is handled at once, on the calling thread, without going over
  // the network.
  if (targetNodeId == nodeId) {
    handleRequest(message);
    return;
  }
  node->sendControlMessage(message, targetNodeId, false);
}

namespace {

// The transaction token of a slice request; false for one that has none.
bool transactionTokenOf(const ControlMessage& message, int* token) {
  // UpdateParameterMessage carries no token and is absent here, so a failed parameter update is
  // only logged, never answered.
  switch (message.type()) {
    case ControlMessage_Type_DeployOperatorMessage:
      *token = message.deployoperatormessage().transactiontoken();
      return true;
    case ControlMessage_Type_RemoveOperatorMessage:
      *token = message.removeoperatormessage().transactiontoken();
      return true;
    case ControlMessage_Type_LaunchOperatorMessage:
      *token = message.launchoperatormessage().transactiontoken();
      return true;
    case ControlMessage_Type_TearDownOperatorMessage:
      *token = message.teardownoperatormessage().transactiontoken();
      return true;
    case ControlMessage_Type_WireOperatorMessage:
      *token = message.wireoperatormessage().transactiontoken();
      return true;
    case ControlMessage_Type_SyncOperatorMessage:
      *token = message.syncoperatormessage().transactiontoken();
      return true;
    case ControlMessage_Type_CheckpointOperatorMessage:
      *token = message.checkpointoperatormessage().transactiontoken();
      return true;
    case ControlMessage_Type_RecoverOperatorMessage:
      *token = message.recoveroperatormessage().transactiontoken();
      return true;
    default:
      return false;
  }
}

}  // namespace

void SliceRequests::handleRequest(ControlMessage* message) {
  try {
    // The handlers can throw through their containers and layers; catching everything here keeps
    // one failed request from ending the node.
    handleRequestUnguarded(message);
  } catch (...) {
    // The handler's scope guards have given back its locks; the request
    // fails, the node goes on.
    std::string reason = core::lang::CaughtException::message();
    int token = -1;
    // Only a request with a token gets a failure answer; the others are only logged.
    bool answered = transactionTokenOf(*message, &token);
    std::string tokenText = answered ? " - TxToken: " + std::to_string(token) : std::string();
    CORV_LOG_ERROR(logger, "Failed to handle control message of type " << static_cast<int>(message->type())
                                                                       << " - Reason: " << reason << tokenText);
    if (answered) node->answer(false, token, "Request failed on node: " + format(nodeId) + " - Reason: " + reason);
  }
}

void SliceRequests::handleRequestUnguarded(ControlMessage* message) {
  // Any type not listed here, including other manager requests, is logged at INFO and dropped.
  switch (message->type()) {
    case ControlMessage_Type_DeployOperatorMessage:
      deployOperatorSlice(message->mutable_deployoperatormessage());
      break;
    case ControlMessage_Type_RemoveOperatorMessage:
      removeOperatorSlice(message->mutable_removeoperatormessage());
      break;
    case ControlMessage_Type_LaunchOperatorMessage:
      launchOperatorSlice(message->mutable_launchoperatormessage());
      break;
    case ControlMessage_Type_TearDownOperatorMessage:
      tearDownOperatorSlice(message->mutable_teardownoperatormessage());
      break;
    case ControlMessage_Type_WireOperatorMessage:
      wireOperatorSlice(message->mutable_wireoperatormessage());
      break;
    case ControlMessage_Type_SyncOperatorMessage:
      syncOperatorSlice(message->mutable_syncoperatormessage());
      break;
    case ControlMessage_Type_UpdateParameterMessage:
      updateParameter(message->mutable_updateparametermessage());
      break;
    case ControlMessage_Type_CheckpointOperatorMessage:
      checkpointOperatorSlice(message->mutable_checkpointoperatormessage());
      break;
    case ControlMessage_Type_RecoverOperatorMessage:
      recoverOperatorSlice(message->mutable_recoveroperatormessage());
      break;
    default:
      CORV_LOG_INFO(logger, "No handler for control message of type " << static_cast<int>(message->type())
                                                                      << " on this node - dropping it");
      break;
  }
}

// Request builders ----------------------------------------------------------

namespace {

// The schema's mode (1 All, 2 Generate, 3 Consume, 4 Process) of a launch
// or tear-down mode; RECEIVE and SEND are wiring and have none.
int schemaMode(CloudControl::LaunchTeardownMode mode) {
  // Example: PROCESS maps to LaunchOperatorMessage_Mode_Process. The same number is cast to the
  // tear-down enum by tearDownOperatorSliceRPC.
  switch (mode) {
    case CloudControl::ALL:
      return LaunchOperatorMessage_Mode_All;
    case CloudControl::GENERATE:
      return LaunchOperatorMessage_Mode_Generate;
    case CloudControl::CONSUME:
      return LaunchOperatorMessage_Mode_Consume;
    case CloudControl::PROCESS:
      return LaunchOperatorMessage_Mode_Process;
    default:
      // The builders call this before they build a message, so for RECEIVE or SEND the exception
      // leaves nothing sent.
      throw new core::lang::RuntimeException("Launch/tear-down mode " + std::to_string(static_cast<int>(mode)) +
                                             " is carried out through wiring, not by a slice request");
  }
}

// The slice a request addresses and its token, the same four fields in
// every slice request message.
template <typename Request>
Request* addressSlice(Request* request, int operatorId, int sliceId, int sliceUId, int transactionToken) {
  // Returns the request so the caller can set the fields that are particular to its type.
  request->set_operatorid(operatorId);
  request->set_sliceid(sliceId);
  request->set_sliceuid(sliceUId);
  request->set_transactiontoken(transactionToken);
  return request;
}

}  // namespace

void SliceRequests::deployOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                           int transactionToken) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_DeployOperatorMessage);
  DeployOperatorMessage* deploy =
      addressSlice(message.mutable_deployoperatormessage(), operatorId, sliceId, sliceUId, transactionToken);
  // The operator's name travels with the request, so that the receiving node can register it
  // before it deploys (see deployOperatorSlice).
  deploy->set_operatorname(Directory::getInstance()->getOperatorName(operatorId));
  dispatchRequest(&message, targetNodeId);
}

void SliceRequests::removeOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                           int transactionToken) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_RemoveOperatorMessage);
  addressSlice(message.mutable_removeoperatormessage(), operatorId, sliceId, sliceUId, transactionToken);
  dispatchRequest(&message, targetNodeId);
}

void SliceRequests::launchOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                           CloudControl::LaunchTeardownMode launchTeardownMode, int transactionToken) {
  int mode = schemaMode(launchTeardownMode);
  ControlMessage message;
  message.set_type(ControlMessage_Type_LaunchOperatorMessage);
  LaunchOperatorMessage* launch =
      addressSlice(message.mutable_launchoperatormessage(), operatorId, sliceId, sliceUId, transactionToken);
  launch->set_mode(static_cast<LaunchOperatorMessage_Mode>(mode));
  dispatchRequest(&message, targetNodeId);
}

void SliceRequests::tearDownOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                             CloudControl::LaunchTeardownMode launchTeardownMode,
                                             int transactionToken) {
  int mode = schemaMode(launchTeardownMode);
  ControlMessage message;
  message.set_type(ControlMessage_Type_TearDownOperatorMessage);
  TearDownOperatorMessage* tearDown =
      addressSlice(message.mutable_teardownoperatormessage(), operatorId, sliceId, sliceUId, transactionToken);
  tearDown->set_mode(static_cast<TearDownOperatorMessage_Mode>(mode));
  dispatchRequest(&message, targetNodeId);
}

void SliceRequests::wireOperatorSliceRPC(int targetNodeId, bool eventOrState, bool wireOrUnwire, int nodeIdSrc,
                                         int operatorIdSrc, int sliceIdSrc, int sliceUIdSrc, int nodeIdDest,
                                         int operatorIdDest, int sliceIdDest, int sliceUIdDest, int transactionToken) {
  // Both ends' node and operator names go with the ids, so that the receiving node can register
  // all four before it wires.
  Directory* directory = Directory::getInstance();
  ControlMessage message;
  message.set_type(ControlMessage_Type_WireOperatorMessage);
  WireOperatorMessage* wire = message.mutable_wireoperatormessage();
  wire->set_wireorunwire(wireOrUnwire);
  wire->set_eventorstate(eventOrState);
  wire->set_nodenamesrc(directory->getNodeName(nodeIdSrc));
  wire->set_nodeidsrc(nodeIdSrc);
  wire->set_operatornamesrc(directory->getOperatorName(operatorIdSrc));
  wire->set_operatoridsrc(operatorIdSrc);
  wire->set_sliceidsrc(sliceIdSrc);
  wire->set_sliceuidsrc(sliceUIdSrc);
  wire->set_nodenamedest(directory->getNodeName(nodeIdDest));
  wire->set_nodeiddest(nodeIdDest);
  wire->set_operatornamedest(directory->getOperatorName(operatorIdDest));
  wire->set_operatoriddest(operatorIdDest);
  wire->set_sliceiddest(sliceIdDest);
  wire->set_sliceuiddest(sliceUIdDest);
  wire->set_transactiontoken(transactionToken);
  dispatchRequest(&message, targetNodeId);
}

void SliceRequests::syncOperatorSliceRPC(int nodeIdSrc, int operatorIdSrc, int sliceIdSrc, int sliceUIdSrc,
                                         int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                                         bool stopProcssingOnSourceSliceOnCompletion, int transactionToken) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_SyncOperatorMessage);
  SyncOperatorMessage* sync = message.mutable_syncoperatormessage();
  sync->set_nodeidsrc(nodeIdSrc);
  sync->set_operatoridsrc(operatorIdSrc);
  sync->set_sliceidsrc(sliceIdSrc);
  sync->set_sliceuidsrc(sliceUIdSrc);
  sync->set_nodeiddest(nodeIdDest);
  sync->set_operatoriddest(operatorIdDest);
  sync->set_sliceiddest(sliceIdDest);
  sync->set_sliceuiddest(sliceUIdDest);
  sync->set_stopsliceprocessing(stopProcssingOnSourceSliceOnCompletion);
  sync->set_transactiontoken(transactionToken);
  // A sync is always carried out on the source slice's node.
  dispatchRequest(&message, nodeIdSrc);
}

void SliceRequests::updateParameterRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId, char* key,
                                       char* value) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_UpdateParameterMessage);
  UpdateParameterMessage* update = message.mutable_updateparametermessage();
  update->set_nodename(Directory::getInstance()->getNodeName(targetNodeId));
  update->set_nodeid(targetNodeId);
  update->set_operatorid(operatorId);
  update->set_sliceid(sliceId);
  update->set_sliceuid(sliceUId);
  // A null key or value is sent as an empty string.
  update->set_key(key != nullptr ? key : "");
  update->set_value(value != nullptr ? value : "");
  dispatchRequest(&message, targetNodeId);
}

void SliceRequests::checkpointOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                               int transactionToken) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_CheckpointOperatorMessage);
  addressSlice(message.mutable_checkpointoperatormessage(), operatorId, sliceId, sliceUId, transactionToken);
  dispatchRequest(&message, targetNodeId);
}

void SliceRequests::recoverOperatorSliceRPC(int targetNodeId, int operatorId, int sliceId, int sliceUId,
                                            int transactionToken) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_RecoverOperatorMessage);
  addressSlice(message.mutable_recoveroperatormessage(), operatorId, sliceId, sliceUId, transactionToken);
  dispatchRequest(&message, targetNodeId);
}

// Handlers ------------------------------------------------------------------

layers::Layer* SliceRequests::makeLayer(int operatorId, bool logging) {
  // The container calls this through the factory lambda it is given, asking for a logging layer or
  // the base layer.
  if (logging) return new layers::LayerLogging(node, nodeId, operatorId);
  return new layers::LayerBase(node, nodeId, operatorId);
}

void SliceRequests::deployOperatorSlice(DeployOperatorMessage* m) {
  int operatorId = m->operatorid();
  int sliceId = m->sliceid();
  int sliceUId = m->sliceuid();
  int token = m->transactiontoken();
  std::vector<char> name = cText(m->operatorname());
  // The name is registered before anything can fail, so the logs and answers below can format the
  // operator even when the deploy fails.
  Directory::getInstance()->registerOperator(name.data(), operatorId);
  std::string op = formatOperator(operatorId);
  std::string slice = sliceText(sliceId, sliceUId);
  // This lambda covers only a failure to create the operator's container. A failure of the slice
  // deploy is handled below, after it has cleaned up.
  auto failed = [&](const std::string& reason) {
    CORV_LOG_ERROR(logger, "Failed to deploy operator slice " << op << slice << " - Reason: " << reason
                                                              << " - TxToken: " << token);
    node->answer(
        false, token,
        "Failed to deploy operator slice " + op + slice + " on node: " + format(nodeId) + " - Reason: " + reason);
  };

  // The write lock covers the lookup, the creation, the filing and the deploy together, so two
  // deploys of the same operator cannot each create a container.
  core::lang::WriteGuard lock(registry->lock());
  OperatorContainer* container = registry->containerOfOperator(operatorId);
  if (container == nullptr) {
    std::unique_ptr<OperatorContainer> created;
    bool made = false;
    std::string reason;
    try {
      created.reset(new OperatorContainer(node, nodeId, operatorId,
                                          [this, operatorId](bool logging) { return makeLayer(operatorId, logging); }));
      created->init();
      // made is set only after init() returns, so a throw from the constructor or from init()
      // leaves it false.
      made = true;
    } catch (...) {
      // Only the text is kept: what a plug-in threw may be of a type of
      // its library, which goes with the container below.
      reason = core::lang::CaughtException::message();
    }
    if (!made) {
      // The half-built container is destroyed before the failure is reported.
      created.reset();
      failed(reason);
      return;
    }
    // Ownership passes to the registry once the container is filed.
    container = created.release();
    registry->fileContainer(operatorId, container);
    CORV_LOG_INFO(logger, "Deployed operator " << op);
  }
  // Only an entry made here is taken back on failure: an already deployed
  // slice of this uid keeps its own.
  bool filedHere = registry->fileSliceUId(sliceUId, container);
  bool deployed = false;
  std::string reason;
  try {
    container->deploySlice(sliceId, sliceUId);
    deployed = true;
  } catch (...) {
    reason = core::lang::CaughtException::message();
  }
  if (!deployed) {
    CORV_LOG_ERROR(logger, "Failed to deploy operator slice " << op << slice << " - Reason: " << reason
                                                              << " - TxToken: " << token);
    if (filedHere) registry->unfileSliceUId(sliceUId);
    // A container left with no slices is deleted again, whether this request created it or an
    // earlier slice of the operator was removed meanwhile.
    if (!container->hasSlices()) {
      registry->unfileContainer(operatorId, container);
      delete container;
      CORV_LOG_INFO(logger, "Removed operator " << op);
    }
    node->answer(
        false, token,
        "Failed to deploy operator slice " + op + slice + " on node: " + format(nodeId) + " - Reason: " + reason);
    return;
  }
  CORV_LOG_INFO(logger, "Deployed operator slice " << op << slice << " - TxToken: " << token);
  node->answer(true, token, "Deployed operator slice " + op + slice + " on node: " + format(nodeId));
}

void SliceRequests::removeOperatorSlice(RemoveOperatorMessage* m) {
  int operatorId = m->operatorid();
  int sliceId = m->sliceid();
  int sliceUId = m->sliceuid();
  int token = m->transactiontoken();
  std::string op = formatOperator(operatorId);
  std::string slice = sliceText(sliceId, sliceUId);

  core::lang::WriteGuard lock(registry->lock());
  OperatorContainer* container = registry->containerOfOperator(operatorId);
  if (container == nullptr) {
    // The lock is released before the log line and the answer, so no answer is sent while the
    // registry lock is held.
    lock.release();
    CORV_LOG_INFO(logger, "No operator found with operatorId: " << op << " - TxToken: " << token);
    node->answer(false, token, "No operator found with operatorId: " + op + " on node: " + format(nodeId));
    return;
  }
  // The slice's adapter connections close before its slice container goes,
  // so no read completes into it.
  if (registry->containerOfSliceUId(sliceUId) == container) {
    registry->unfileSliceUId(sliceUId);
    adapterConnections->closeSlice(sliceUId);
  }
  container->removeSlice(sliceId, sliceUId);
  CORV_LOG_INFO(logger, "Removed operator slice " << op << slice << " - TxToken: " << token);
  // Removing the operator's last slice deletes its container too.
  if (!container->hasSlices()) {
    registry->unfileContainer(operatorId, container);
    delete container;
    CORV_LOG_INFO(logger, "Removed operator " << op << " - TxToken: " << token);
  }
  lock.release();
  node->answer(true, token, "Removed operator slice " + op + slice + " on node: " + format(nodeId));
}

void SliceRequests::launchOperatorSlice(LaunchOperatorMessage* m) {
  startStopSlice(true, m->operatorid(), m->sliceid(), m->sliceuid(), m->mode(), m->transactiontoken());
}

void SliceRequests::tearDownOperatorSlice(TearDownOperatorMessage* m) {
  startStopSlice(false, m->operatorid(), m->sliceid(), m->sliceuid(), m->mode(), m->transactiontoken());
}

void SliceRequests::startStopSlice(bool start, int operatorId, int sliceId, int sliceUId, int mode, int token) {
  std::string op = formatOperator(operatorId);
  std::string slice = sliceText(sliceId, sliceUId);
  // Both the launch and the tear-down modes are named through the launch enum; schemaMode gives
  // both the same numbers.
  std::string modeName = LaunchOperatorMessage_Mode_Name(static_cast<LaunchOperatorMessage_Mode>(mode));

  core::lang::WriteGuard lock(registry->lock());
  // The lookup goes by slice uid alone, so the "No operator found" answer also covers a known
  // operator that lacks this slice.
  OperatorContainer* container = registry->containerOfSliceUId(sliceUId);
  if (container == nullptr) {
    lock.release();
    std::string text = "No operator found with operatorId: " + op + slice;
    CORV_LOG_ERROR(logger, text);
    node->answer(false, token, text + " on node: " + format(nodeId));
    return;
  }
  if (start) {
    CORV_LOG_INFO(logger, "Launching operator " << op << slice);
  } else {
    CORV_LOG_INFO(logger, "Tearing down operator " << op << " Mode (" << modeName << ")" << slice);
  }
  std::vector<StartStopType> types;
  // All starts or stops generation, consumption and processing in that order; any other mode value
  // starts or stops nothing.
  switch (mode) {
    case LaunchOperatorMessage_Mode_All:
      types = {GENERATE, CONSUME, PROCESS};
      break;
    case LaunchOperatorMessage_Mode_Generate:
      types = {GENERATE};
      break;
    case LaunchOperatorMessage_Mode_Consume:
      types = {CONSUME};
      break;
    case LaunchOperatorMessage_Mode_Process:
      types = {PROCESS};
      break;
    default:
      break;
  }
  for (StartStopType type : types) {
    if (start) {
      container->start(sliceUId, type);
    } else {
      container->stop(sliceUId, type);
    }
  }
  lock.release();
  if (start) {
    node->answer(true, token,
                 "Launching operator " + op + " Mode (" + modeName + ")" + slice + " on node: " + format(nodeId));
  } else {
    node->answer(true, token, "Tearing down operator " + op + slice + " on node: " + format(nodeId));
  }
}

void SliceRequests::wireOperatorSlice(WireOperatorMessage* m) {
  Directory* directory = Directory::getInstance();
  std::vector<char> nodeSrc = cText(m->nodenamesrc());
  std::vector<char> nodeDest = cText(m->nodenamedest());
  std::vector<char> operatorSrc = cText(m->operatornamesrc());
  std::vector<char> operatorDest = cText(m->operatornamedest());
  // All four names are registered before the wiring, so later formatting and lookups of these ids
  // find them.
  directory->registerNode(nodeSrc.data(), m->nodeidsrc());
  directory->registerNode(nodeDest.data(), m->nodeiddest());
  directory->registerOperator(operatorSrc.data(), m->operatoridsrc());
  directory->registerOperator(operatorDest.data(), m->operatoriddest());
  if (m->eventorstate()) {
    wireOperatorSliceEvent(m);
  } else {
    wireOperatorSliceState(m);
  }
}

void SliceRequests::wireOperatorSliceEvent(WireOperatorMessage* m) { wireOperatorSliceFlow(m, true); }

void SliceRequests::wireOperatorSliceState(WireOperatorMessage* m) { wireOperatorSliceFlow(m, false); }

void SliceRequests::wireOperatorSliceFlow(WireOperatorMessage* m, bool eventFlow) {
  int token = m->transactiontoken();
  int nodeIdSrc = m->nodeidsrc();
  int operatorIdSrc = m->operatoridsrc();
  int sliceIdSrc = m->sliceidsrc();
  int sliceUIdSrc = m->sliceuidsrc();
  int nodeIdDest = m->nodeiddest();
  int operatorIdDest = m->operatoriddest();
  int sliceIdDest = m->sliceiddest();
  int sliceUIdDest = m->sliceuiddest();
  Directory* directory = Directory::getInstance();
  std::string flow = eventFlow ? "Wiring (event-flow) " : "Wiring (state-flow) ";
  std::string pair = directory->formatTuple(nodeIdSrc, operatorIdSrc, sliceIdSrc, sliceUIdSrc) + " - " +
                     directory->formatTuple(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest);
  CORV_LOG_TRACE(logger, "Processing TxToken: " << token);

  bool delayed = false;
  // Only the source node opens the connection, and only when wiring; unwiring and a destination
  // node skip this step.
  if (m->wireorunwire() && nodeIdSrc == nodeId) {
    try {
      // The call returns true when it opened a new connection. The answer is then left to the
      // point where the destination registers (see the end of this method).
      delayed = node->connectToNodeIfNotConnected(nodeIdDest, token);
    } catch (core::lang::Throwable*) {
      // An unreachable destination fails this request only; nothing is
      // wired, and a later request tries to connect again.
      std::string reason = core::lang::CaughtException::message();
      CORV_LOG_ERROR(logger, flow << pair << " failed - no connection to node " << format(nodeIdDest)
                                  << " - Reason: " << reason << " - TxToken: " << token);
      node->answer(false, token,
                   flow + pair + " failed on node: " + format(nodeId) + " - could not connect to node " +
                       format(nodeIdDest) + " - Reason: " + reason);
      return;
    }
  }

  // The registry lock is taken only after connecting, so the connection attempt does not run under
  // it.
  core::lang::WriteGuard lock(registry->lock());
  OperatorContainer* source = registry->containerOfSliceUId(sliceUIdSrc);
  OperatorContainer* destination = registry->containerOfSliceUId(sliceUIdDest);
  // Each end that this node holds registers the other end. Example: the source is local and the
  // destination is remote, so only the source registers its downstream slice; when both are local,
  // both register.
  if (eventFlow) {
    if (m->wireorunwire()) {
      if (source != nullptr) {
        source->registerDownstreamSlice(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, sliceUIdSrc);
      }
      if (destination != nullptr) {
        destination->registerUpstreamSlice(nodeIdSrc, operatorIdSrc, sliceIdSrc, sliceUIdSrc, sliceUIdDest);
      }
    } else {
      if (source != nullptr) {
        source->unregisterDownstreamSlice(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, sliceUIdSrc);
      }
      if (destination != nullptr) {
        destination->unregisterUpstreamSlice(nodeIdSrc, operatorIdSrc, sliceIdSrc, sliceUIdSrc, sliceUIdDest);
      }
    }
  } else {
    if (m->wireorunwire()) {
      if (source != nullptr) {
        // In state flow each side passes its own uid first and then the other end's node,
        // operator, slice and uid.
        source->registerStageSlice(sliceUIdSrc, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest);
      }
      if (destination != nullptr) {
        destination->registerStageSlice(sliceUIdDest, nodeIdSrc, operatorIdSrc, sliceIdSrc, sliceUIdSrc);
      }
    } else {
      if (source != nullptr) {
        source->unregisterStageSlice(sliceUIdSrc, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest);
      }
      if (destination != nullptr) {
        destination->unregisterStageSlice(sliceUIdDest, nodeIdSrc, operatorIdSrc, sliceIdSrc, sliceUIdSrc);
      }
    }
  }
  lock.release();
  // A connection opened here answers once the destination has registered.
  if (delayed) return;
  node->answer(true, token, flow + pair + " completed on node: " + format(nodeId));
}

void SliceRequests::syncOperatorSlice(SyncOperatorMessage* m) {
  // The read side of the lock is enough here: the sync finds the container but files and unfiles
  // nothing. The container answers with the token passed to it.
  core::lang::ReadGuard lock(registry->lock());
  OperatorContainer* container = registry->containerOfSliceUId(m->sliceuidsrc());
  if (container == nullptr) {
    lock.release();
    refuseUnknownSlice(m->operatoridsrc(), m->sliceidsrc(), m->sliceuidsrc(), m->transactiontoken());
    return;
  }
  container->syncReplicaSlice(m->sliceuidsrc(), m->nodeiddest(), m->operatoriddest(), m->sliceiddest(),
                              m->sliceuiddest(), m->stopsliceprocessing(), m->transactiontoken());
}

void SliceRequests::updateParameter(UpdateParameterMessage* m) {
  int operatorId = m->operatorid();
  int sliceId = m->sliceid();
  int sliceUId = m->sliceuid();
  const std::string& key = m->key();
  const std::string& value = m->value();
  // All three ids at -1 address the node itself. Only the "threads" key acts then, and every other
  // key is only logged.
  if (operatorId == -1 && sliceId == -1 && sliceUId == -1) {
    CORV_LOG_INFO(logger, "Updating node " << format(nodeId) << " - parameter: [" << key << "]=" << value);
    if (key != "threads") return;
    int size = 0;
    // Example: "8" resizes the processing pool to 8 threads, while "0", "-3", "abc" or a number
    // above kMaxThreads is logged and ignored.
    if (!parseDecimalInt(value, &size) || size < 1 || size > ThreadPool::kMaxThreads) {
      CORV_LOG_ERROR(logger, "Ignoring node parameter [threads]=" << value
                                                                  << " - not a decimal number of threads from 1 to "
                                                                  << ThreadPool::kMaxThreads);
      return;
    }
    processing->setSize(size);
    return;
  }

  core::lang::WriteGuard lock(registry->lock());
  // A parameter update carries no token, so each refusal here is only logged, never answered.
  if (registry->containerOfOperator(operatorId) == nullptr) {
    lock.release();
    CORV_LOG_ERROR(logger, "No operator found with operatorId: " << operatorId);
    return;
  }
  // An update of the operator as a whole changes nothing.
  if (sliceId == -1 && sliceUId == -1) return;
  // The slice is found by uid, as in the other slice handlers.
  OperatorContainer* container = registry->containerOfSliceUId(sliceUId);
  if (container == nullptr) {
    lock.release();
    CORV_LOG_ERROR(logger, "No operator found with operatorId: " << operatorId << sliceText(sliceId, sliceUId));
    return;
  }
  CORV_LOG_INFO(logger, "Updating slice " << formatOperator(operatorId) << sliceText(sliceId, sliceUId)
                                          << " - with parameter: [" << key << "]=" << value);
  // The copies stay alive across the call, which receives their char pointers.
  std::vector<char> keyText = cText(key);
  std::vector<char> valueText = cText(value);
  container->updateSliceParameter(sliceUId, keyText.data(), valueText.data());
}

void SliceRequests::checkpointOperatorSlice(CheckpointOperatorMessage* m) {
  int operatorId = m->operatorid();
  int sliceId = m->sliceid();
  int sliceUId = m->sliceuid();
  core::lang::WriteGuard lock(registry->lock());
  // The container answers the checkpoint itself, under the token passed to it.
  OperatorContainer* container = registry->containerOfSliceUId(sliceUId);
  if (container == nullptr) {
    lock.release();
    refuseUnknownSlice(operatorId, sliceId, sliceUId, m->transactiontoken());
    return;
  }
  CORV_LOG_INFO(logger, "Checkpoint slice " << formatOperator(operatorId) << sliceText(sliceId, sliceUId));
  container->checkpointSlice(sliceUId, m->transactiontoken());
}

void SliceRequests::recoverOperatorSlice(RecoverOperatorMessage* m) {
  int operatorId = m->operatorid();
  int sliceId = m->sliceid();
  int sliceUId = m->sliceuid();
  core::lang::WriteGuard lock(registry->lock());
  // As with checkpoints, the container answers the recovery under the token passed to it.
  OperatorContainer* container = registry->containerOfSliceUId(sliceUId);
  if (container == nullptr) {
    lock.release();
    refuseUnknownSlice(operatorId, sliceId, sliceUId, m->transactiontoken());
    return;
  }
  CORV_LOG_INFO(logger, "Recover slice " << formatOperator(operatorId) << sliceText(sliceId, sliceUId));
  container->recoverSlice(sliceUId, m->transactiontoken());
}

// A request the layer would answer, for a slice uid this node does not
// hold (its deployment failed here, or it was removed): answered FAILED with
// the reason, so that the manager's request ends and says why.
void SliceRequests::refuseUnknownSlice(int operatorId, int sliceId, int sliceUId, int token) {
  // The raw operator id is printed here, where the other handlers format it through the Directory.
  std::string text = "No operator found with operatorId: " + std::to_string(operatorId) + sliceText(sliceId, sliceUId);
  CORV_LOG_ERROR(logger, text);
  node->answer(false, token, text + " on node: " + format(nodeId));
}

}  // namespace corvalinthus
