// The node: the one object per process that runs a cluster member. It reads
// the node-level configuration, registers with the coordination service,
// owns the I/O and processing pools, sends control messages (with timed
// resends while a peer is not connected yet), dispatches every received
// frame by its type, queues the action completions that reach the manager's
// node and hands them to the manager container one at a time, runs the
// node's timers and carries data and state packets between the layers of
// its operators and those of its peers. It hands three jobs to classes of
// their own and forwards the names its interfaces fix: the peer
// connections (PeerConnections: connect, welcome, registration and its
// checks, the table of registered peers, their end), the slice control
// requests (SliceRequests, which also builds them for the control API, which
// knows the node as its ControlRequests) over the operator containers
// (ContainerRegistry), and the scheduling of the slices' processing and
// generator calls (NodeScheduler). The program entry constructs it, calls
// start() and join(), and deletes it.
//
// Ownership: the node owns everything it creates: the coordination client,
// the pools, the connection pool, the peer connections (which own every
// peer connection), the server (handed to the resource releaser, which
// deletes it after shutDown), the client, the container registry (which
// owns the operator containers), the manager container and its timer
// chains. Control messages and buffer lists passed to the send operations
// stay the caller's.
//
// Threads: construction, start(), join() and destruction run on the main
// thread. Frame handlers, connection callbacks, resends, the manager timer,
// the batch flush and the performance report run on I/O threads,
// processing and generator tasks and the heartbeat on processing threads;
// completions are handed to the manager container on I/O threads only; the
// manager watch runs on the coordination client's thread (on the main thread
// for events held back while the node was being built); the send
// operations run on the caller's thread.
//
// The node's own locks, in the order they are taken:
//   processingActionCompletedRecordsLock  makes one I/O thread the
//                                deliverer of completions (mutex)
//   actionCompletedRecordQueueLock  the completion queue (spin); only around
//                                queue operations, never during a callback
//   managerReConfigurationLock   managerContainer (reader/writer, writers
//                                preferred); a manager callback may issue
//                                requests, whose handlers take the slice
//                                lock under it
//   fifoPacketQueueLock          the packet queue (spin), taken alone
//   shutDownDoneLock             the end of shut-down (mutex), taken alone
// Across the node's classes: the deliverer role, managerReConfigurationLock,
// sliceReConfigurationLock (ContainerRegistry; a deploy answers under it),
// the peer connections' locks (PeerConnections), the scheduler's
// (NodeScheduler). No lock of the peer connections is held while the
// manager or slice lock is taken, and data and state packets hold the map
// lock only for the look-up of their connection, never while they wait or
// write. No thread takes the read side of managerReConfigurationLock
// twice: a shut-down that the manager asks for from one of its callbacks
// runs under the side its caller already holds.
#ifndef CORVALINTHUS_NODE_H_
#define CORVALINTHUS_NODE_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/program_options/variables_map.hpp>
#include <log4cxx/logger.h>

#include "ControlMessage.pb.h"
#include "core/lang/Lock.h"
#include "core/lang/ReadWriteLock.h"
#include "core/lang/SpinLock.h"
#include "core/lang/String.h"
#include "core/lang/ThreadSafety.h"
#include "core/net/EventHandler.h"
#include "core/net/StartConnectionListenerAdapter.h"
#include "core/net/TCPClient.h"
#include "core/net/TCPConnection.h"
#include "core/net/TCPServer.h"
#include "core/util/Config.h"
#include "corvalinthus/AdapterOwners.h"
#include "corvalinthus/ContainerRegistry.h"
#include "corvalinthus/ControlRequests.h"
#include "corvalinthus/DataPacketSender.h"
#include "corvalinthus/PeerConnections.h"
#include "corvalinthus/ProcessingScheduler.h"
#include "corvalinthus/ReceivedFrameCheck.h"
#include "corvalinthus/SenderCheck.h"
#include "corvalinthus/StatePacketParts.h"
#include "corvalinthus/layers/QueueBounds.h"

namespace corvalinthus {

class AdapterConnections;
class Buffer;
class ClusterSecret;
class ManagerContainerBase;
class NodeScheduler;
class OperatorContainer;
class OperatorSliceContainer;
class SliceRequests;
class TCPConnectionPool;
class ThreadPool;
class ZookeeperClient;

namespace layers {
class Layer;
}  // namespace layers

namespace utils {
class ActionCompletedRecord;
class BufferGC;
class CPUProbeReader;
class ConnectToken;
class ManagerState;
class NetworkProbeReader;
class RearmingTimer;
class TCPServerResourceReleaser;
}  // namespace utils

class Node : public core::net::EventHandler,
             public core::net::StartConnectionListenerAdapter,
             public ControlRequests,
             public DataPacketSender,
             public ProcessingScheduler,
             public AdapterOwners {
 public:
  // A received data packet waiting in fifoPacketQueue: the destination,
  // the payload's size and start inside the frame buffer, and the frame
  // buffer itself (array new; whoever takes the packet frees it or hands it
  // to the layer).
  class DataPacket {
   public:
    DataPacket(int operatorId, int sliceId, int32_t payloadSize, void* bufPayload, void* bufBatch)
        : operatorId(operatorId), sliceId(sliceId), payloadSize(payloadSize), bufPayload(bufPayload),
          bufBatch(bufBatch) {}
    int getOperatorId() { return operatorId; }
    int getSliceId() { return sliceId; }
    int32_t getPayloadSize() { return payloadSize; }
    void* getBufPayload() { return bufPayload; }
    void* getBufBatch() { return bufBatch; }

   private:
    int operatorId;
    int sliceId;
    int32_t payloadSize;
    void* bufPayload;
    void* bufBatch;
  };

  // The protocol version this node speaks and accepts (same major and
  // minor).
  static const int kVersionMajor = ReceivedFrameCheck::kVersionMajor;
  static const int kVersionMinor = ReceivedFrameCheck::kVersionMinor;
  static const int kVersionPatch = ReceivedFrameCheck::kVersionPatch;
  // Node id and operator id of generated events' pseudo origin.
  static const int kGeneratorId = 100000;

  // Builds the whole node on the calling thread; nothing runs on the pools
  // yet. Throws core::lang::Exception* (configuration, coordination, bind or
  // manager-connection failures). A start that is refused (its name is
  // running, managerNode names a node that is not running, a number of the
  // command line or of the node's record is malformed or out of range)
  // throws before anything is written into the coordination service; a
  // failed construction has closed the coordination session, put back the
  // manager record it had written (unless written since) and freed what it
  // had built.
  explicit Node(const boost::program_options::variables_map& options);
  virtual ~Node();

  // The node-level configuration: the file named by the configFile option,
  // else "node.properties" in the working directory when it exists, else an
  // empty table; then the zookeeperHostsList and zookeeperNamespace options
  // replace the file's values, and missing ones become "localhost:2181" and
  // "/corvalinthus". The caller owns the result. Throws
  // core::io::IOException* when the file cannot be opened or parsed.
  static core::util::Config* readNodeConfig(const boost::program_options::variables_map& options);

  // The server begins accepting, then the pools' threads start.
  void start();
  // Returns once the pools have run out of work and the shut-down call
  // (on whatever thread it runs) has returned.
  void join();

  // Looks up the manager's node (arming the manager watch) and connects to
  // it, or, when it is this node, takes the manager role.
  void connectToManager();

  // Orderly stop: timers stop re-arming, every peer is asked to close its
  // connection, connections that never registered are closed, every
  // adapter connection is closed, the server stops. A second call does nothing.
  void shutDownNode() override;
  // Asks node nodeId to shut down (this node: shutDownNode at once).
  void shutDownNodeRPC(int nodeId) override;

  // Coordination forwards, straight to the coordination client.
  void recoverManagerSystemStateZookeeper(utils::ManagerState* managerState) override;
  void recoverManagerUserStateZookeeper(std::list<Buffer*>* buffers) override;
  void checkpointManagerUserStateZookeeper(std::list<Buffer*>* buffers) override;
  void registerOperatorZookeeper(const std::string& operatorName, core::util::Config* config,
                                 int transactionToken) override;
  void updateOperatorZookeeper(const std::string& operatorName, core::util::Config* config,
                               int transactionToken) override;
  // A fresh snapshot of the operator's record; the caller deletes it.
  // Throws core::lang::RuntimeException* when the record cannot be read.
  interface::OperatorConfigImpl* getOperatorConfigImpl(int operatorId) override;
  void unregisterOperatorZookeeper(int operatorId, int transactionToken) override;
  void registerOperatorWiringZookeeper(int operatorIdSrc, int operatorIdDest) override;
  void unregisterOperatorWiringZookeeper(int operatorIdSrc, int operatorIdDest) override;
  void registerSliceZookeeper(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void unregisterSliceZookeeper(int nodeId, int operatorId, int sliceId, int sliceUId) override;

  // Slice request builders (see SliceRequests, which does the work): each
  // fills one control message and runs its handler on the calling thread
  // when nodeId is this node, else sends it.
  void deployOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int transactionToken) override;
  void removeOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int transactionToken) override;
  void launchOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                              CloudControl::LaunchTeardownMode launchTeardownMode, int transactionToken) override;
  void tearDownOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                                CloudControl::LaunchTeardownMode launchTeardownMode, int transactionToken) override;
  void wireOperatorSliceRPC(int nodeId, bool eventOrState, bool wireOrUnwire, int nodeIdSrc, int operatorIdSrc,
                            int sliceIdSrc, int sliceUIdSrc, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                            int sliceUIdDest, int transactionToken) override;
  void syncOperatorSliceRPC(int nodeIdSrc, int operatorIdSrc, int sliceIdSrc, int sliceUIdSrc, int nodeIdDest,
                            int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                            bool stopProcssingOnSourceSliceOnCompletion, int transactionToken) override;
  void updateParameterRPC(int nodeId, int operatorId, int sliceId, int sliceUId, char* key, char* value) override;
  void checkpointOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                                  int transactionToken) override;
  void recoverOperatorSliceRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int transactionToken) override;

  // Handlers of types 1 to 6 and 11 to 13 (see SliceRequests).
  void deployOperatorSlice(DeployOperatorMessage* deployOperatorMessage);
  void removeOperatorSlice(RemoveOperatorMessage* removeOperatorMessage);
  void launchOperatorSlice(LaunchOperatorMessage* launchOperatorMessage);
  void tearDownOperatorSlice(TearDownOperatorMessage* tearDownOperatorMessage);
  void wireOperatorSlice(WireOperatorMessage* wireOperatorMessage);
  void wireOperatorSliceEvent(WireOperatorMessage* wireOperatorMessage);
  void wireOperatorSliceState(WireOperatorMessage* wireOperatorMessage);
  void syncOperatorSlice(SyncOperatorMessage* syncOperatorMessage);
  void updateParameter(UpdateParameterMessage* updateParameterMessage);
  void checkpointOperatorSlice(CheckpointOperatorMessage* checkpointOperatorMessage);
  void recoverOperatorSlice(RecoverOperatorMessage* recoverOperatorMessage);

  // Peer connections (see PeerConnections, which does the work).
  void connectToNode(int nodeId);
  bool connectToNodeIfNotConnected(int nodeId, int transactionToken);
  void onConnect(core::net::TCPConnection* connection, int portId, int id) override;
  void onHandshake(core::net::TCPConnection* connection);
  // The peer's welcome.
  void onReadDataAdapter(char* buf, int size, core::net::TCPConnection* connection) override;
  // Handler of type 9; false: no further frame is read on the connection.
  bool registerNode(RegisterNodeMessage* message, core::net::TCPConnection* connection);
  void onDisconnect(core::net::TCPConnection* connection, int nodeId);
  void closeConnectionRPC(int nodeId);
  // Handler of type 16.
  void closeConnection(core::net::TCPConnection* connection);
  // Every event of the coordination session: a manager change, and a change
  // of the running nodes, after which a registered peer that is no longer
  // listed is logged as lost and, with useZookeeperForFailureDetection,
  // cleaned up like a failed connection (that setting also keeps the watch
  // on the running nodes armed).
  // An expired session (with the empty path) is handled here too: see
  // onSessionExpired. Nothing reaches it before the constructor has
  // finished: events that come earlier are handed over at its end, on the
  // main thread.
  void watcher(int type, int state, const char* path);
  // True once this node may have been dropped by the cluster: its
  // coordination session has expired while peers detect failures through
  // the coordination service, or, with that setting, the session has gone
  // unconfirmed for its time-out. Its slices then write no checkpoint and
  // acknowledge nothing.
  bool isFenced() override;

  // Control messages.
  // Writes one frame; raises core::net::TCPConnectionIOException* when the
  // write fails (the message is then not deleted).
  void sendControlMessage(ControlMessage* message, core::net::TCPConnection* connection, bool deleteMessage);
  // Sends to a node, or resends a copy every second (up to
  // connectionMessageSendingTimeout times) while the node is not registered:
  // a RearmingTimer chain that owns the copy. The caller keeps its message.
  // A failed write propagates.
  void sendControlMessage(ControlMessage* message, int nodeId, bool deleteMessage);
  // One resend (I/O thread); returns the delay of the next one or kStop.
  int64_t resendControlMessage(ControlMessage* message, int nodeId, int attemp);
  // One frame from a peer. The frame buffer (unless a packet's handler took
  // it) and the connection's next read are given back by scope guards
  // however the handling ends; a failure of a request without a token is
  // logged at ERROR.
  void onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) override;
  void onReadWriteError(char* errorMessage, core::net::TCPConnection* connection) override;

  // Action completions: sends the outcome of a request to the manager's
  // node (on the manager's node: queued here); write failures are logged.
  void actionCompletedRPC(ActionCompletedMessage_Result result, int transactionToken, char* payload);
  // Handler of type 10 (and local delivery on the manager's node): copies
  // the completion into a record and posts its delivery to the I/O pool,
  // so it never reaches the manager on the thread that produced it.
  void actionCompleted(ActionCompletedMessage* actionCompletedMessage);
  // On an I/O thread: queues the record and, unless another thread is
  // delivering, delivers every queued record in queue order, one at a
  // time, to the manager container (read side of
  // managerReConfigurationLock); without a container a record is dropped.
  void processingActionCompletedRecord(utils::ActionCompletedRecord* actionCompletedRecord)
      EXCLUDES(processingActionCompletedRecordsLock, actionCompletedRecordQueueLock, managerReConfigurationLock);
  // The completion of a request, with a text built by its handler.
  void answer(bool success, int transactionToken, const std::string& text);

  // Layer slice control: sets the message's address to the slice, then
  // hands it to the slice's layer on this node (no slice lock taken: the
  // caller may hold its read side) or sends a copy to nodeId. The caller
  // keeps its message.
  void layerSliceControlRPC(int nodeId, int operatorId, int sliceId, int sliceUId,
                            LayerSliceControlMessage* layerSliceControlMessage);
  // Handler of type 18, under the read side of sliceReConfigurationLock.
  void layerSliceControl(LayerSliceControlMessage* layerSliceControlMessage);

  // Operator containers. The node takes the container and files it under
  // its operator id; a slice uid is filed under the container of its
  // operator. Both take the write side of sliceReConfigurationLock.
  void addOperatorContainer(int operatorId, OperatorContainer* container);
  void addSliceUId(int sliceUId, int operatorId);
  // Also closes the slice's adapter connections (without telling the
  // slice); called before the slice's container is deleted.
  void removeSliceUId(int sliceUId);

  // Processing scheduler (see NodeScheduler), for the layers. False when
  // nothing was queued: a priority out of range, a negative interval or a
  // node that shuts down.
  bool submitProcessingTask(OperatorSliceContainer* operatorSliceContainer, int priority) override;
  void removeProcessingTask(OperatorSliceContainer* operatorSliceContainer) override;
  bool submitGeneratorTask(OperatorSliceContainer* operatorSliceContainer, int interval) override;
  int getPriorities() override { return priorities; }
  // For the layers' work that waits off the I/O threads.
  core::lang::ReadWriteLock* getSliceReConfigurationLock() { return registry.lock(); }
  // The I/O pool's event loop, for the layers' timers (RearmingTimer).
  boost::asio::io_context& getIoLoop();
  // The bound of every local slice's queue ("sliceQueueBound", bytes) and
  // what is held back while a slice is over it; see QueueBounds.
  layers::QueueBounds* getQueueBounds() { return queueBounds.get(); }
  // "sendingBatchTimeout" (µs): how long an outgoing batch holds events
  // below its threshold, about; 0 for as long as it takes.
  int getSendingBatchTimeout() const { return sendingBatchTimeout; }

  // Timers: the runs of the node's RearmingTimer chains, first posted at
  // once. Each returns the delay of its next run (µs, 0 for at once), or
  // RearmingTimer::kStop once the node shuts down; nothing stops a chain
  // before its next run finds that. The heartbeat runs on the processing
  // pool, the others on the I/O pool.
  int64_t onHeartBeat(int poolId);
  // While sendingBatchTimeout is above 0 (I/O pool, every 20 timeouts and
  // at least every 10 ms): every outgoing batch that has held unsent events
  // for a timeout sends them. While events keep coming, the batches look at
  // their own age as they are added to (BufferBatch::setHoldLimit); this
  // timer sends what waits once they stop, so no event waits for ever.
  int64_t onBatchFlush();
  // Calls the manager's onTimer while this node hosts a manager container
  // (the chain ends with the manager); interval > 0: again after interval
  // µs, 0: again at once, < 0: once. A new manager on this node restarts
  // the chain.
  int64_t onTimerMaster(int interval) EXCLUDES(managerReConfigurationLock);
  // One report every max(0, interval) µs; one chain serves every manager.
  int64_t performanceMetrics(int interval);
  // One performance report of this node, to the manager (locally on the
  // manager's node). Reports never overlap.
  void collectPerformanceMetrics() EXCLUDES(managerReConfigurationLock);
  // Handler of type 14 and local delivery; the caller keeps the report.
  void performanceMetric(PerformanceProbeMessage* performanceProbeMessage) EXCLUDES(managerReConfigurationLock);
  // A slice's custom probe to the manager; the caller keeps buf.
  void customProbeRPC(int sliceUId, void* buf, int size);
  // Handler of type 15 (deleteMessage false) and local delivery (true).
  void customProbe(CustomProbeMessage* customProbeMessage, bool deleteMessage) EXCLUDES(managerReConfigurationLock);

  // Data and state packets. buffersGC: the caller's views of the records in
  // order, totalSize the sum of their sizes; the list is handed back as it
  // was passed. To the own node the list itself goes to the operator's
  // container (no lock is taken: the caller may hold the read side of
  // sliceReConfigurationLock). To a peer: one frame, header message then
  // the records, in one gather write; while the peer is not connected the
  // caller's thread waits up to connectionRetryTimeout seconds, then the
  // packet is dropped. A packet of at most 16 KiB is staged on the
  // connection and not waited for (its loss is told by the connection's
  // failure report); a failed write of a larger one raises
  // core::net::TCPConnectionIOException* to the caller.
  void dataPacketRPC(int nodeId, int operatorId, int sliceId, std::list<utils::BufferGC*>* buffersGC,
                     int totalSize) override;
  // A local batch's event handles to the operator's container on this node
  // (no lock taken, as above); for another node they go out as a packet of
  // their views.
  void deliverLocalEvents(int nodeId, int operatorId, int sliceId, utils::BufferGC* const* handles, int count,
                          int totalSize) override;
  // A state packet, as dataPacketRPC sends its events (to this node: the
  // container's list form of updateState). False when it was dropped
  // because the peer never connected within connectionRetryTimeout
  // seconds; a failed write raises core::net::TCPConnectionIOException*.
  bool statePacketRPC(int nodeId, int operatorId, int sliceId, int sliceUId, int bucketIndex,
                      std::list<utils::BufferGC*>* buffersGC, int totalSize, int transactionToken);
  // Handler of type 7: buf/size the frame body (from array new), which the
  // layer takes over (or which is freed here). The payload is the body's
  // last payloadSize bytes; the dispatcher has checked that they lie behind
  // the header. The caller holds the read side of the slice lock and a
  // NodeScheduler::Capture made under it, and keeps both until the
  // capture's processHere() has run: the events are processed on the
  // receiving thread, while they are in its cache, and no slice they made
  // ready can go before that. False when this call has issued the next
  // read of the connection itself ("enqueue-read-process").
  // Data packets handed on from one read at most: the first and those
  // already received behind it.
  static const int kPacketsPerRead = 16;
  bool dataPacket(core::net::TCPConnection* connection, const ReceivedFrameCheck::DataPacketFields& fields, void* buf,
                  int size);
  // Handler of type 8: the payload (the body's last payloadSize bytes) goes
  // to the container of the addressed slice uid, which takes over the frame
  // buffer; without one the packet is dropped and the buffer freed here.
  // A part of a bucket sent in parts (StatePacketParts) is kept until its
  // bucket is whole, which then goes to the container; its frame buffer is
  // freed here.
  void statePacket(core::net::TCPConnection* connection, StatePacketMessage* statePacketMessage, void* buf, int size,
                   void* batch);
  // Slices read and write their adapter connections themselves.
  void writeDataAdapter(void* buf, int size, int sourceId);
  void readDataAdapter(void* buf, int size, int sourceId);

  // Adapter connections of the manager and of operators (see
  // AdapterConnections, which does the work): connects and binds on the
  // plug-in's thread, relays on I/O threads. A connect (connectToAdapter
  // for a slice's pool, connectToAdapterManager for the manager's) returns
  // the port id at once, or -1 when none can start, and reports later;
  // bindAdapter returns a started server or null.
  int connectToAdapter(TCPConnectionPool* tcpConnectionPool, char* hostname, int port);
  int connectToAdapterManager(TCPConnectionPool* tcpConnectionPool, char* hostname, int port) override;
  core::net::TCPServer* bindAdapter(utils::ConnectToken* connectToken, char* hostname, int port) override;
  void disconnectAdapterManager(TCPConnectionPool* tcpConnectionPool, int sourceId) override;
  void closeAdapterManager() override;
  void disconnectAdapterOperator(TCPConnectionPool* tcpConnectionPool, int sliceUId, int sourceId);
  void onConnectAdapterManager(core::net::TCPConnection* connection, int portId) override;
  void onConnectAdapterOperator(core::net::TCPConnection* connection, int portId, int sliceUId);
  void onReadDataAdapterManager(core::net::TCPConnection* connection, char* buf, int size) override;
  void onReadDataAdapterOperator(core::net::TCPConnection* connection, int sliceUId, char* buf, int size);
  void onReadWriteErrorAdapterManager(TCPConnectionPool* tcpConnectionPool, core::net::TCPConnection* connection,
                                      char* errorMessage) override;
  void onReadWriteErrorAdapterOperator(TCPConnectionPool* tcpConnectionPool, core::net::TCPConnection* connection,
                                       int sliceUId, char* errorMessage);
  void onDisconnectAdapterManager(TCPConnectionPool* tcpConnectionPool, core::net::TCPConnection* connection);
  void onDisconnectAdapterOperator(TCPConnectionPool* tcpConnectionPool, core::net::TCPConnection* connection,
                                   int sliceUId);
  // AdapterOwners: the manager container while this node hosts one, the
  // operator container of a slice uid while it is registered.
  void managerConnectedAdapter(int portId, int sourceId) override;
  void managerReadAdapter(char* buf, int size, int sourceId) override;
  void managerDisconnectedAdapter(int sourceId) override;
  void operatorConnectedAdapter(int sliceUId, int portId, int sourceId) override;
  void operatorReadAdapter(int sliceUId, char* buf, int size, int sourceId) override;
  void operatorDisconnectedAdapter(int sliceUId, int sourceId) override;

  int getNodeId() { return nodeId; }
  int getNodeIdManager() { return nodeIdManager.load(); }
  core::lang::String* getNodeName() { return nodeName; }
  bool isShutDownEnabled() { return shutDownEnabled.load(); }

 private:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Settings of this node's record (the record is freed by the caller);
  // every number is range-checked, a bad one throws
  // core::lang::RuntimeException* naming the setting.
  void readSettings(core::util::Config* record);
  // Frees everything built so far; the coordination session goes first so
  // that no watch reaches a node being dismantled. Runs where no other
  // thread is left (after join, or in a failed construction), so it takes
  // none of the locks whose members it frees.
  void release() NO_THREAD_SAFETY_ANALYSIS;
  // The manager container, for callers whose own caller holds a side of
  // managerReConfigurationLock where the analysis cannot see it (the
  // adapter relays, a shut-down asked for from a manager callback).
  ManagerContainerBase* managerHeld() NO_THREAD_SAFETY_ANALYSIS { return managerContainer; }
  // Takes the manager role on this node (no manager container yet).
  void startManager();
  // The manager record names managerId now: drops the manager role when
  // this node held it and another node has it now, and connects to the new
  // manager's node or takes the role.
  void followManager(int managerId);
  // The coordination session expired (the coordination thread). With
  // useZookeeperForFailureDetection the peers have dropped this node: it
  // is fenced and ends (ERROR, status 1). Otherwise it opens a new session
  // and re-creates its records (WARN lines), then reads the manager record
  // again; where that cannot be done consistently (its name or the manager
  // role taken by another node meanwhile) it ends the same way.
  void onSessionExpired();
  // With useZookeeperForFailureDetection: the running nodes listed no
  // longer include this one (its record deleted in a live session), so the
  // peers have dropped it; it is fenced and ends as after an expiry.
  void checkOwnRecord(const std::vector<int>& listed);
  // Drops a frame that no handler of this build takes.
  void dropRequest(const ControlMessage& message);
  // Whether a frame that only the manager's node sends, or a completion,
  // may be handled: it came from the manager's node, or it answers a
  // request this node's manager sent to its sender. Logs the drop
  // otherwise (SenderCheck).
  bool admitsSender(const ControlMessage& message, SenderCheck::Kind kind, core::net::TCPConnection* connection)
      EXCLUDES(managerReConfigurationLock);
  // A run of managerRetry: connects to the manager's node again unless it
  // has registered, changed or the node shuts down; the delay of the next
  // run after a failed connect, else RearmingTimer::kStop.
  int64_t retryManagerConnection();
  // Checks and hands a received data or state packet to its handler; the
  // frame buffer is freed here when the packet is rejected. True when the
  // dispatcher is to issue the next read.
  bool dispatchPacket(ControlMessage* message, char* buf, int size, core::net::TCPConnection* connection);
  // Starts the performance-report chain unless one runs already.
  void startPerformanceMetrics();

  // Writes header and records as one frame on a connection held for the
  // packet (PeerConnections::acquirePacketConnection).
  void writePacket(core::net::TCPConnection* connection, ControlMessage* header,
                   std::list<utils::BufferGC*>* buffersGC, int totalSize);

  log4cxx::LoggerPtr logger;
  log4cxx::LoggerPtr loggerHeartbeat;
  core::util::Config* config;  // node-level configuration
  int threads;                 // limit of posted processing tasks
  int threadsIO;
  bool separateIOProcessing;
  int threadsProcessing;
  // Port the server binds to: portInternal when set, else port.
  int bindPort;
  // Longest an outgoing batch holds events below its threshold (µs, about;
  // 0: until the threshold is reached).
  int sendingBatchTimeout;
  ThreadPool* threadPoolIO;
  ThreadPool* threadPoolProcessing;  // == threadPoolIO unless separateIOProcessing
  // Keeps a separate processing pool running from construction until
  // shut-down, whether or not the heartbeat or a slice has work queued.
  typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ProcessingPoolKeeper;
  std::unique_ptr<ProcessingPoolKeeper> processingPoolKeeper;
  TCPConnectionPool* tcpConnectionPool;
  utils::TCPServerResourceReleaser* tcpServerResourceReleaser;
  utils::ConnectToken* connectToken;
  // Handed to the releaser once shut down; null afterwards.
  core::net::TCPServer* server;
  core::net::TCPClient* client;
  // Connects, binds and relays for the plug-ins' adapter connections.
  AdapterConnections* adapterConnections;
  // Writers preferred: a change of manager does not wait behind a stream
  // of callbacks.
  core::lang::ReadWriteLock managerReConfigurationLock;
  ManagerContainerBase* managerContainer GUARDED_BY(managerReConfigurationLock);
  core::lang::String* nodeName;
  int nodeId;
  // Written by the coordination thread on a manager change.
  std::atomic<int> nodeIdManager;
  ZookeeperClient* zookeeperClient;
  int delay;
  int performanceMetricsInterval;
  // Read without locks by every timer and task.
  std::atomic<bool> shutDownEnabled;
  // Makes a repeated shut-down request harmless.
  std::atomic<bool> shutDownStarted;
  // Set when the first shutDownNode call has returned; join waits for it.
  core::lang::Lock shutDownDoneLock;
  bool shutDownDone GUARDED_BY(shutDownDoneLock) = false;
  bool abortOnCrashMaster;
  bool abortOnCrashWorker;
  bool abortOnCrashExternal;
  bool performHeartBeat;

  // What the peer connections tell the node: a peer's registration
  // reaches the manager and starts the report chain, a failed peer's
  // slices are unwired, a peer that left reaches the manager, and waiting
  // requests are answered.
  class PeerEvents : public PeerConnections::Owner {
   public:
    explicit PeerEvents(Node* node) : node(node) {}
    void onPeerRegistered(int nodeId) override;
    void onPeerFailed(int nodeId) override;
    void onPeerLeft(int nodeId) override;
    void answer(bool success, int transactionToken, const std::string& text) override;
    // The connection to the manager's node did not register: tried again
    // after a delay that doubles up to kMaxManagerRetryDelay.
    void onConnectFailed(int nodeId) override;
    // Its unfinished state buckets go.
    void onConnectionDeleted(core::net::TCPConnection* connection) override;

   private:
    Node* node;
  };
  PeerConnections::Settings peerSettings;
  // The key of clusterSecretFile (node.properties); null when unset.
  std::unique_ptr<ClusterSecret> clusterSecret;
  // Who may send what, and the log of what was dropped.
  SenderCheck senderCheck;
  // Buckets of state arriving in parts.
  StatePacketParts statePacketParts;
  PeerEvents peerEvents{this};
  // Made once the node id is known; null before.
  PeerConnections* peerConnections;

  // The operator containers and sliceReConfigurationLock.
  ContainerRegistry registry;
  // The slice requests over them; made once the node id is known.
  SliceRequests* sliceRequests;

  // Completions waiting for the manager container, oldest first; the spin
  // lock guards the queue only (never held during a manager callback), the
  // mutex makes one I/O thread at a time the deliverer.
  core::lang::Lock processingActionCompletedRecordsLock ACQUIRED_BEFORE(actionCompletedRecordQueueLock);
  core::lang::SpinLock actionCompletedRecordQueueLock;
  std::list<utils::ActionCompletedRecord*> actionCompletedRecordQueue GUARDED_BY(actionCompletedRecordQueueLock);

  // Ready lists, processing and generator tasks; created with the pools.
  NodeScheduler* scheduler;
  // Received data packets on their way from the read to the layer
  // ("enqueue-read-process").
  core::lang::SpinLock fifoPacketQueueLock;
  std::list<DataPacket*> fifoPacketQueue GUARDED_BY(fifoPacketQueueLock);
  // Probe readers of the performance report; used by one report at a time.
  utils::CPUProbeReader* cpuProbeReader;
  utils::NetworkProbeReader* networkProbeReader;
  // Set once the report chain runs: one chain serves every manager change.
  std::atomic<bool> performanceMetricsStarted;
  // The timer chains; made with the pools, gone before them.
  std::unique_ptr<utils::RearmingTimer> heartbeat;
  std::unique_ptr<utils::RearmingTimer> batchFlush;
  std::unique_ptr<utils::RearmingTimer> managerTimer;
  std::unique_ptr<utils::RearmingTimer> performanceReport;
  // Connects to the manager's node again after its connection did not
  // register; the next delay (µs) doubles from 1 s to 32 s and starts over
  // once the manager's node has registered.
  std::unique_ptr<utils::RearmingTimer> managerRetry;
  std::atomic<int64_t> managerRetryDelay;

  int priorities;
  // Peer connections hold their next read while a slice is over this.
  std::unique_ptr<layers::QueueBounds> queueBounds;
  bool connectionReadMode;  // true: "process-read"
  int controlMessageSendingTimout;
  // Set once the peer connections exist, read by the coordination thread's
  // handler: a peer that the coordination service no longer lists as
  // running is cleaned up as if its connection had failed.
  std::atomic<bool> useZookeeperForFailureDetection;
  // Set when the cluster has dropped this node (see isFenced).
  std::atomic<bool> fenced;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_NODE_H_
