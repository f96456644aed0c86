// The slice control requests: the nine request builders of the control API
// (deploy, remove, launch, tear down, wire, synchronise, parameter,
// checkpoint, recover), each of which fills one control message and runs
// its handler here when the target is this node or sends it to the target,
// and the handlers that carry the requests out on the node's operator
// containers and answer them with an action completion carrying the
// request's token (parameter updates are never answered; checkpoint,
// recovery and synchronisation are answered by the layer, or FAILED here
// when the node does not hold the slice). The node
// dispatches received requests here (handleRequest) and forwards the
// names its published interfaces fix.
//
// Every handler but the synchronisation (read side) and a node parameter
// (no lock) works under the write side of sliceReConfigurationLock, taken
// by a scope guard. Ids in the messages are only looked up: an unknown
// operator or slice uid is logged (and answered FAILED where the request is
// answered at all). Deploy answers while it holds the lock, the others
// after releasing it. What a handler lets out is logged by handleRequest
// and, for a request with a token, answered FAILED with its text.
//
// Ownership: the containers are the registry's (a deploy files the ones it
// creates there, a removal deletes the ones it empties); messages stay the
// caller's. The node, the registry, the adapter connections and the
// processing pool are the node's and outlive this object.
//
// Threads: handlers run on the I/O thread that read the request, or on the
// builder's thread when the target is this node (then inside the control
// API's own lock). Locks: the handlers take sliceReConfigurationLock (the
// registry's) and no lock of their own; a deploy answers under it, which
// takes the peer connections' map lock when the manager is on another node;
// a wiring connects to its destination (holding the map lock) before it
// takes the slice lock, never under it.
#ifndef CORVALINTHUS_SLICEREQUESTS_H_
#define CORVALINTHUS_SLICEREQUESTS_H_

#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "ControlMessage.pb.h"
#include "core/lang/ThreadSafety.h"
#include "corvalinthus/CloudControl.h"
#include "corvalinthus/ContainerRegistry.h"

namespace corvalinthus {

class AdapterConnections;
class Node;
class ThreadPool;

namespace layers {
class Layer;
}  // namespace layers

class SliceRequests {
 public:
  // processing: the pool a node parameter "threads" resizes.
  SliceRequests(Node* node, int nodeId, ContainerRegistry* registry, AdapterConnections* adapterConnections,
                ThreadPool* processing);

  // Builders (see ControlRequests). launch and tear-down take ALL,
  // GENERATE, CONSUME or PROCESS; any other mode raises
  // core::lang::RuntimeException* and nothing is sent. A send to a node
  // that is not connected yet is resent; a failed write raises.
  void deployOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int transactionToken);
  void removeOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int transactionToken);
  void launchOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                              CloudControl::LaunchTeardownMode launchTeardownMode, int transactionToken);
  void tearDownOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                                CloudControl::LaunchTeardownMode launchTeardownMode, int transactionToken);
  void wireOperatorSliceRPC(int nodeId, bool eventOrState, bool wireOrUnwire, int nodeIdSrc, int operatorIdSrc,
                            int sliceIdSrc, int sliceUIdSrc, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                            int sliceUIdDest, int transactionToken);
  void syncOperatorSliceRPC(int nodeIdSrc, int operatorIdSrc, int sliceIdSrc, int sliceUIdSrc, int nodeIdDest,
                            int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                            bool stopProcssingOnSourceSliceOnCompletion, int transactionToken);
  void updateParameterRPC(int nodeId, int operatorId, int sliceId, int sliceUId, char* key, char* value);
  void checkpointOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int transactionToken);
  void recoverOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int transactionToken);

  // Runs the handler of a slice request (types 1 to 6, 11 to 13). What the
  // handler lets out is logged and, for a request with a token, answered
  // FAILED with its text; the handlers' scope guards have released their
  // locks by then.
  void handleRequest(ControlMessage* message) EXCLUDES(registry->lock());

  // The handlers.
  void deployOperatorSlice(DeployOperatorMessage* deployOperatorMessage) EXCLUDES(registry->lock());
  void removeOperatorSlice(RemoveOperatorMessage* removeOperatorMessage) EXCLUDES(registry->lock());
  void launchOperatorSlice(LaunchOperatorMessage* launchOperatorMessage) EXCLUDES(registry->lock());
  void tearDownOperatorSlice(TearDownOperatorMessage* tearDownOperatorMessage) EXCLUDES(registry->lock());
  // Learns the four names, then the event or the state flow. On the source
  // node a wiring first connects to the destination node; when that
  // connection had to be opened the answer waits for the destination's
  // registration, and when it cannot be opened the request is answered
  // FAILED and nothing is wired.
  void wireOperatorSlice(WireOperatorMessage* wireOperatorMessage) EXCLUDES(registry->lock());
  void wireOperatorSliceEvent(WireOperatorMessage* wireOperatorMessage) EXCLUDES(registry->lock());
  void wireOperatorSliceState(WireOperatorMessage* wireOperatorMessage) EXCLUDES(registry->lock());
  void syncOperatorSlice(SyncOperatorMessage* syncOperatorMessage) EXCLUDES(registry->lock());
  // A node parameter: only "threads" (a decimal integer of at least 1)
  // resizes the processing pool; a bad value is logged at ERROR and
  // ignored.
  void updateParameter(UpdateParameterMessage* updateParameterMessage) EXCLUDES(registry->lock());
  void checkpointOperatorSlice(CheckpointOperatorMessage* checkpointOperatorMessage) EXCLUDES(registry->lock());
  void recoverOperatorSlice(RecoverOperatorMessage* recoverOperatorMessage) EXCLUDES(registry->lock());

  // " - sliceId: " + sliceId + " - sliceUId: " + sliceUId, the slice part of
  // the handlers' texts (and of the node's layer slice control lines).
  static std::string sliceText(int sliceId, int sliceUId);
  // A NUL-terminated copy of a bytes field, for the char* interfaces.
  static std::vector<char> cText(const std::string& bytes);

 private:
  SliceRequests(const SliceRequests&) = delete;
  SliceRequests& operator=(const SliceRequests&) = delete;

  // The builders' common end: the handler here or a send to nodeId.
  void dispatchRequest(ControlMessage* message, int targetNodeId);
  void handleRequestUnguarded(ControlMessage* message);
  // The layer of a new operator container over the node: the event-logging
  // layer when `logging` is true, else the base layer. What their set-up
  // throws (a storage library's, a partitioner's) fails the deploy.
  layers::Layer* makeLayer(int operatorId, bool logging);
  // Both flows of wireOperatorSlice; eventFlow false: the state flow.
  void wireOperatorSliceFlow(WireOperatorMessage* wireOperatorMessage, bool eventFlow) EXCLUDES(registry->lock());
  // Launch (start true) and tear-down share one handler: mode is the
  // schema's 1 to 4.
  void startStopSlice(bool start, int operatorId, int sliceId, int sliceUId, int mode, int transactionToken)
      EXCLUDES(registry->lock());
  // Checkpoint, recovery and synchronisation of a slice uid not held here:
  // logged at ERROR and answered FAILED with the same text and this node.
  void refuseUnknownSlice(int operatorId, int sliceId, int sliceUId, int transactionToken) EXCLUDES(registry->lock());

  log4cxx::LoggerPtr logger;
  Node* node;
  const int nodeId;
  ContainerRegistry* registry;
  AdapterConnections* adapterConnections;
  ThreadPool* processing;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_SLICEREQUESTS_H_
