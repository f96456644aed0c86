// The control interface the engine hands to the manager in Manager::init:
// create and remove operators, deploy, move, start, stop, checkpoint,
// recover and synchronise their slices, wire operators, change parameters,
// reach external programs over adapter connections, save the manager's own
// state and shut nodes down. Implemented by the engine, called by the
// manager.
//
// Ownership: the engine owns this object; the pointer given to init stays
// valid until the manager is deleted. Texts passed in are read during the
// call only; the caller keeps them. The OperatorConfig that createOperator
// returns belongs to the caller, who deletes it.
//
// Requests are asynchronous: a call returns once the request has been
// issued, and its outcome arrives later through Manager::onActionCompleted
// with the Action values named below, possibly on another thread and
// possibly before the call has returned to the manager. A request that fails
// its checks, or that needs no message to another node, reports on the
// calling thread right after its checks, so a manager must not hold a lock
// across a call that its onActionCompleted also takes. Operations marked
// "no outcome" report nothing.
//
// Threads: a manager may call this object from init and from every callback,
// including several callbacks that run at the same time on different
// threads.
//
// The order of the operations below is the virtual slot order every compiled
// plug-in depends on: never reorder, insert or remove one (the two overloads
// of launchOperatorSlice and of tearDownOperatorSlice included).
#ifndef CORVALINTHUS_CLOUDCONTROL_H_
#define CORVALINTHUS_CLOUDCONTROL_H_

#include "corvalinthus/OperatorConfig.h"

namespace corvalinthus {

class CloudControl {
 public:
  // Which activities of a slice launchOperatorSlice starts and
  // tearDownOperatorSlice stops. ALL, CONSUME, GENERATE and PROCESS start or
  // stop the slice's activities of that kind on its node (ALL: generating,
  // consuming and processing). RECEIVE wires (launch) or unwires (tear down)
  // the event flows from every slice of each upstream operator to the slice;
  // SEND does the same for the flows from the slice to every slice of each
  // downstream operator. The values are part of the binary interface.
  enum LaunchTeardownMode {
    ALL = 0,
    RECEIVE = 1,
    CONSUME = 2,
    GENERATE = 3,
    PROCESS = 4,
    SEND = 5,
  };

  CloudControl();

  // A new configuration object of the operator, owned by the caller.
  // Outcome CreateOperator_SUCCESS / CreateOperator_FAILED.
  virtual OperatorConfig* createOperator(char* operatorName) = 0;
  // Outcome RemoveOperator_SUCCESS / RemoveOperator_FAILED.
  virtual void removeOperator(char* operatorName) = 0;
  // Outcome DeployOperatorSlice_SUCCESS / DeployOperatorSlice_FAILED, once
  // the slice and its state and event wirings are in place.
  virtual void deployOperatorSlice(char* nodeName, char* operatorName, int sliceId, int sliceUId) = 0;
  // Outcome RemoveOperatorSlice_SUCCESS / RemoveOperatorSlice_FAILED.
  virtual void removeOperatorSlice(int sliceUId) = 0;
  // Synchronises the destination replica's state with the source's.
  // Outcome SyncOperatorSlice_SUCCESS / SyncOperatorSlice_FAILED.
  virtual void syncOperatorSlice(int sliceUIdSrc, int sliceUIdDest) = 0;
  // Moves a slice to another node as slice sliceUIdDest. No outcome of its
  // own: each step of the move reports its own.
  virtual void migrateOperatorSlice(int sliceUId, int sliceUIdDest, char* nodeNameNew) = 0;
  // The same as launchOperatorSlice(sliceUId, ALL).
  virtual void launchOperatorSlice(int sliceUId) = 0;
  // Outcome by mode: ALL LaunchOperatorSlice_*, RECEIVE
  // LaunchOperatorSliceReceive_*, CONSUME ..Consume_*, GENERATE
  // ..Generate_*, PROCESS ..Process_*, SEND ..Send_*.
  virtual void launchOperatorSlice(int sliceUId, LaunchTeardownMode launchTeardownMode) = 0;
  // The same as tearDownOperatorSlice(sliceUId, ALL).
  virtual void tearDownOperatorSlice(int sliceUId) = 0;
  // Outcome by mode: ALL TeardownOperatorSlice_*, RECEIVE
  // TeardownOperatorSliceReceive_*, and so on as for launchOperatorSlice.
  virtual void tearDownOperatorSlice(int sliceUId, LaunchTeardownMode launchTeardownMode) = 0;
  // No outcome.
  virtual void updateNodeParameter(char* nodeName, char* key, char* value) = 0;
  // No outcome.
  virtual void updateSliceParameter(int sliceUId, char* key, char* value) = 0;
  // Outcome CheckpointOperatorSlice_SUCCESS / CheckpointOperatorSlice_FAILED.
  virtual void checkpointOperatorSlice(int sliceUId) = 0;
  // Outcome RecoverOperatorSlice_SUCCESS / RecoverOperatorSlice_FAILED.
  virtual void recoverOperatorSlice(int sliceUId) = 0;
  // Outcome WireOperator_SUCCESS / WireOperator_FAILED.
  virtual void wireOperator(char* operatorNameSrc, char* operatorNameDest) = 0;
  // Outcome UnwireOperator_SUCCESS / UnwireOperator_FAILED.
  virtual void unwireOperator(char* operatorNameSrc, char* operatorNameDest) = 0;
  // The named node shuts down. No outcome.
  virtual void shutDownNode(char* nodeName) = 0;
  // Starts an outgoing adapter connection and returns its port id at once
  // (-1 only when none can start, e.g. without a host name); it never waits
  // for the peer, also not inside Manager::init. The outcome comes later as
  // Manager::onConnectAdapter(portId, sourceId) on an I/O thread, never
  // inside this call: sourceId names the new connection, or is -1 when the
  // connect failed (logged at WARN with the reason). A manager written when
  // this call connected before it returned keeps working if it uses the
  // connection from onConnectAdapter on and treats sourceId -1 as a failure.
  virtual int connectToAdapter(char* hostname, int port) = 0;
  // Opens a listening endpoint for incoming adapter connections; returns its
  // port id, 0 when it could not be bound.
  virtual int bindAdapter(char* hostname, int port) = 0;
  // No outcome.
  virtual void disconnectAdapter(int sourceId) = 0;
  // The bytes are written before the call returns; buf stays the caller's.
  virtual void writeAdapter(void* buf, int size, int sourceId) = 0;
  // Asks for exactly size bytes into buf, which must stay valid until
  // Manager::onReadAdapter reports it filled.
  virtual void readAdapter(void* buf, int size, int sourceId) = 0;
  // Saves the manager's own state (Manager::serializeState) in the
  // coordination service. No outcome.
  virtual void checkpointManagerState() = 0;
  // The manager's own node shuts down. No outcome.
  virtual void shutDown() = 0;

  virtual ~CloudControl();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_CLOUDCONTROL_H_
