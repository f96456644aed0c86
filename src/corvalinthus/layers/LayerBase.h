// The delivery layer of one operator on one node: it initialises each
// deployed operator object and creates its slice container (of the class the
// layer type names, through SliceContainerFactory), keeps the registries of
// the local slices and of the upstream, downstream and stage slices they are
// wired to, delivers incoming events (data packets, local batches,
// generators, adapters) to the local slices of the right partition and sends
// the slices' output events to the outgoing batches of the downstream slices.
// The slices' adapter work goes to the node (OperatorAdapters); a slice's
// listeners and connections are shut down before its container goes. What
// only some layer types' slices can do (flush, checkpoint points on
// request, queue timestamps, control messages, probe payloads) the layer
// asks of a slice through its SliceOperations, never by its class.
//
// Two jobs have classes of their own, which the layer owns and forwards to:
// state transfer (StateTransfer: checkpoint points, replica
// synchronisation, state records and completions) and the order-keeping
// retry queue of layer control messages (SliceControlQueue).
//
// Ownership: the layer owns its slice containers (and through them their
// operators), its routing tables and its outgoing batches (each batch once,
// whether it stands in one routing-table list or several), its state
// transfer and its control queue. The node and the seams it stands behind
// are not owned. Event handles follow the reference rules of BufferGC:
// delivery takes no reference of its own beyond the handles it builds from
// a packet, which it releases after delivery.
//
// Threads: the layer has no lock for its registries. Every operation that
// changes them (deploy, remove, wiring, start, stop, parameter updates, node
// loss) runs under the write side of the node's slice lock, every one that
// only reads them (event delivery, processing requests, layer control
// messages, metrics, adapter callbacks) under its read side. A layer control
// message that waits for its slice never waits holding that lock: it waits
// in the control queue, whose thread takes the read side itself for each
// try. Lock order: the node's slice lock, then the locks of StateTransfer
// and SliceControlQueue (never held together), then a slice's own.
#ifndef CORVALINTHUS_LAYERS_LAYERBASE_H_
#define CORVALINTHUS_LAYERS_LAYERBASE_H_

#include <log4cxx/logger.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/lang/ReadWriteLock.h"
#include "corvalinthus/OperatorAdapters.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/NetworkBatchingMode.h"
#include "corvalinthus/layers/QueueBounds.h"
#include "corvalinthus/layers/SliceControlQueue.h"
#include "corvalinthus/layers/StateTransfer.h"
#include "corvalinthus/utils/OperatorPartitionerContainer.h"

class QueueTimestampControlMessage;

namespace corvalinthus {

class DataPacketSender;
class Node;
class OperatorConfigSource;
class ProcessingScheduler;

namespace utils {
class BufferBatch;
}  // namespace utils

namespace layers {

namespace base {
class OperatorSliceContainer;
}  // namespace base

class LayerBase : public Layer {
 public:
  // How often, and how far apart, a layer control message waiting for its
  // slice is tried.
  static constexpr int kSliceControlTries = SliceControlQueue::kTries;
  static constexpr int kSliceControlRetryMicros = SliceControlQueue::kRetryMicros;
  // Default of the node setting "sendingBatchTimeout" (µs).
  static constexpr int kDefaultSendingBatchTimeout = 500;

  // Over a node: the node is the configuration source, the scheduler and
  // the packet sender.
  LayerBase(Node* node, int nodeId, int operatorId);
  // Over the node's roles one by one (tests use this form with their own
  // neighbours). sliceLock: the node's slice reconfiguration lock, taken
  // (read side) by the retries of layerSliceControl; null when the caller
  // serialises reconfiguration otherwise. Reads "stateAccessBuckets",
  // "networkBatchingMode" and "syncQueueTimestamps"; throws
  // core::lang::RuntimeException* when the record cannot be read.
  LayerBase(OperatorConfigSource* configSource, ProcessingScheduler* scheduler, DataPacketSender* sender,
            core::lang::ReadWriteLock* sliceLock, int nodeId, int operatorId);
  ~LayerBase() override;

  int getNodeId() override;
  int getOperatorId() override;
  void setLayerType(LayerType layerType) override;
  // Throws core::lang::RuntimeException* ("Unknown layerType!", a type not
  // available in this build, a bad parameter, a "processingPriority" beyond
  // the node's ready lists); nothing is registered then.
  void deploySlice(int sliceId, int sliceUId, std::shared_ptr<Operator> op) override;
  void removeSlice(int sliceId, int sliceUId) override;
  bool hasSlices() override;

  void registerStageSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                          int sliceUIdDest) override;
  void unregisterStageSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                            int sliceUIdDest) override;
  void unregisterStageSlices(int nodeId) override;
  // A slice named as its own destination fails the synchronisation.
  void syncReplicaSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                        bool stopProcssingOnSourceSliceOnCompletion, int transactionToken) override;
  void checkpointNotifierSlice(int sliceUId, bool lockRequired) override;

  void registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) override;
  void unregisterDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) override;
  void unregisterDownstreamSlices(int nodeId) override;
  // An upstream slice reaches (and leaves) only the local slice wired to
  // it; a lost node's slices leave each local slice wired to them once.
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) override;
  void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) override;
  void unregisterUpstreamSlices(int nodeId) override;
  // Tells every local slice the upstream operator's slice and bucket counts.
  void registerUpstreamOperator(int operatorId);

  void start(int sliceUId, StartStopType startStopType) override;
  void stop(int sliceUId, StartStopType startStopType) override;
  // A value that is not a decimal int32, or a "processingPriority" outside
  // the node's ready lists, is logged (WARN) and changes nothing.
  void updateSliceParameter(int sliceUId, char* key, char* value) override;
  void checkpointSlice(int sliceUId, int transactionToken) override;
  void recoverSlice(int sliceUId, int transactionToken) override;
  void layerSliceControl(int sliceUId, LayerSliceControlMessage* layerSliceControlMessage) override;
  void sendLayerSliceControl(int nodeId, int operatorId, int sliceId, int sliceUId,
                             LayerSliceControlMessage* layerSliceControlMessage) override;

  void processEvent(utils::BufferGC* bufferGC) override;
  // Delivers to the local slices of `sliceId` whatever the event's key; a
  // slice id outside the operator's is logged and delivers nothing.
  virtual void processEvent(utils::BufferGC* bufferGC, int sliceId);
  void disseminateEvent(utils::BufferGC* bufferGC) override;
  void prepareState(Operator* op, faulttolerance::CheckpointHandler* checkpointHandler, int bucketIndex,
                    std::list<Buffer*>* buffers, StateTimestamp* stateTimestamp) override;
  bool disseminateState(int nodeId, int operatorId, int sliceId, int sliceUId, int bucketIndex,
                        std::list<utils::BufferGC*>* buffersGC, int totalSize, int transactionToken) override;
  void submitGenerateTask(OperatorSliceContainer* operatorSliceContainer, int interval) override;
  void submitProcessingTask(OperatorSliceContainer* operatorSliceContainer, int priority) override;
  void processEventBatch(std::list<utils::BufferGC*>* buffersGC, int sliceId) override;
  // The records are walked with every length checked against the payload;
  // a malformed record is logged (ERROR) and neither it nor anything after
  // it is delivered. The frame buffer is freed when its last event goes.
  void processEventBatch(void* buf, int size, void* bufBatch, int sliceId) override;
  // Sends what each outgoing batch has held since `before` or earlier
  // (BufferBatch::flushIfHeldSince); under the read side of the node's
  // slice lock, on the node's flush timer.
  void flushHeldBatches(int64_t before);
  // Event handles of a local batch, in order (to the slices of `sliceId`,
  // by key with -1); the caller keeps its references.
  void processEventHandles(utils::BufferGC* const* handles, int count, int sliceId);
  void processEventBatchInternal(std::list<utils::BufferGC*>* buffersGC);
  void processEventBatchInternal(std::list<utils::BufferGC*>* buffersGC, int sliceId);
  void updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex,
                   std::list<utils::BufferGC*>* buffersGC) override;
  void updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex, void* buf,
                   int size, void* bufBatch) override;
  void checkpointCompleted(int transactionToken, int sliceUId) override;
  // The destination's last bucket is restored: stateSyncSucceeded when
  // every bucket came and the state reaches the events the slice holds
  // queued, stateSyncFailed with the reason otherwise
  // (StateTransfer::checkSyncCompleted).
  void stateSyncCompleted(int transactionToken, int sliceUId) override;
  // Reports a replica synchronisation as SUCCESS: "State synchronization of
  // slice w/ sliceUId: " uid " has been completed on node: " node.
  virtual void stateSyncSucceeded(int transactionToken, int sliceUId);
  // Reports a replica synchronisation that cannot complete as FAILED, with
  // "State synchronization of slice w/ sliceUId: " uid " has failed on
  // node: " node " - " and the reason (logged at ERROR; nothing is sent
  // without a node).
  virtual void stateSyncFailed(int transactionToken, int sliceUId, const std::string& reason);
  // The source side asks the destination slice for its queue timestamps.
  void requestQueueTimestamp(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                             int transactionToken);
  // A queue-timestamp request (on the destination, `sliceUId` the addressed
  // slice) or reply (on the source). A destination without queue timestamps
  // answers with none, and its source then synchronises without comparing;
  // a reply whose timestamps cannot be read fails the synchronisation. The
  // message stays the caller's.
  void processQueueTimestampRequestReply(int sliceUId, QueueTimestampControlMessage* queueTimestampControlMessage);
  // Ends the synchronisations whose handshake has waited too long by
  // `nowMicros` (StateTransfer::expireWaitingSyncs, which a layer over a
  // node runs on a timer of its own); true while any still waits.
  bool expireWaitingSyncs(int64_t nowMicros);

  void onConnect(core::net::TCPConnection* connection, int portId, int sliceUId) override;
  void onReadDataAdapter(core::net::TCPConnection* connection, int sliceUId, char* buf, int size) override;
  void onReadWriteError(TCPConnectionPool* tcpConnectionPool, core::net::TCPConnection* connection, int sliceUId,
                        char* errorMessage) override;
  void onConnectAdapter(int sliceUId, int portId, int sourceId) override;
  void onDisconnectAdapter(int sliceUId, int sourceId) override;
  void onReadDataAdapter(int sliceUId, void* buf, int size, int sourceId) override;
  int connectToAdapter(TCPConnectionPool* tcpConnectionPool, char* hostname, int port) override;
  core::net::TCPServer* bindAdapter(utils::ConnectToken* connectToken, char* hostname, int port) override;
  void disconnectAdapter(TCPConnectionPool* tcpConnectionPool, int sliceUId, int sourceId) override;
  void writeDataAdapter(void* buf, int size, int sourceId) override;
  void readDataAdapter(void* buf, int size, int sourceId) override;
  // Where the slices' adapter work goes: the node's for a layer over the
  // node, none (adapters refused) over the roles until a test sets its own.
  // Set before the first slice is deployed; not owned.
  void setAdapters(OperatorAdapters* operatorAdapters);
  // Every local slice's listeners and connections; see Layer.
  void shutDownAdapters() override;
  void sendCustomProbe(int sliceUId, void* buf, int size) override;
  void triggerProcessing() override;
  void collectPerformanceMetrics(PerformanceProbeMessage* performanceProbeMessage) override;
  // The node's bounds for a layer over the node, the layer's own (with the
  // default bound) over the roles.
  QueueBounds* getQueueBounds() { return queueBounds; }
  // True once the node may have been dropped by the cluster
  // (ProcessingScheduler::isFenced): its slices' replacements own what
  // they would write.
  bool isNodeFenced();

 protected:
  // The local slice of `sliceUId`, null when it is not deployed here.
  base::OperatorSliceContainer* findSlice(int sliceUId);
  // Appends the handler to the slice's list for its next checkpoint point;
  // the layer owns it from here on.
  void queueCheckpointHandler(int sliceUId, faulttolerance::CheckpointHandler* handler);

 private:
  // It works on the layer's registry and members, and calls back through
  // the layer's virtual slots.
  friend class StateTransfer;

  // Delivers a packet's or local batch's handles in order (to the slices of
  // `sliceId`, or by key with -1), then triggers once each slice that
  // received one, and (with giveBack) gives the builder's references back.
  // Slices that got nothing are not woken. On the delivering thread.
  template <class Handles>
  void deliverHandles(Handles& handles, int sliceId, bool giveBack = true);

  // node id -> operator id -> slice id -> slice uid -> local slice uids.
  typedef std::map<int, std::map<int, std::map<int, std::map<int, std::set<int>>>>> SliceRegistry;
  typedef utils::OperatorPartitionerContainer<base::OperatorSliceContainer> SliceRouter;
  typedef utils::OperatorPartitionerContainer<utils::BufferBatch> BatchRouter;

  int readOwnInt(const char* key, int defaultValue);
  // Throws core::lang::RuntimeException* unless 0 <= priority < ready lists.
  void checkPriority(int priority);
  // The batch of list `sliceId` that serves (nodeId, operatorId[, sliceId]).
  utils::BufferBatch* findBatch(BatchRouter* router, int nodeId, int operatorId, int sliceId);
  // Removes the batch from every list and map and deletes it.
  void dropBatch(BatchRouter* router, int operatorId, utils::BufferBatch* batch);
  // Delivers a layer control message of type 1 when its slice is here;
  // false when it is not (yet). The control queue's delivery.
  bool deliverSliceControl(int sliceUId, LayerSliceControlMessage* message);
  // Stops the slice's listeners and closes its adapter connections, so
  // that the container can go.
  void shutDownSliceAdapters(base::OperatorSliceContainer* slice);

  class NodeAdapters;

  log4cxx::LoggerPtr logger;
  OperatorConfigSource* configSource;  // parameters of this and other operators; not owned
  ProcessingScheduler* scheduler;      // the node's processing pool; not owned
  DataPacketSender* sender;            // where outgoing batches send; not owned
  Node* node;                          // null when built over the roles
  OperatorAdapters* adapters;          // the slices' adapter work; not owned; may be null
  std::unique_ptr<OperatorAdapters> nodeAdapters;  // the node's, for a layer over the node
  core::lang::ReadWriteLock* sliceLock;  // the node's slice lock; may be null; not owned
  std::unique_ptr<QueueBounds> ownQueueBounds;  // over the roles
  QueueBounds* queueBounds;                     // the node's or ownQueueBounds; not owned
  int nodeId;
  int operatorId;
  // The hold limit of the outgoing batches (µs): the node's
  // "sendingBatchTimeout", its default over the roles.
  int sendingBatchTimeout = kDefaultSendingBatchTimeout;
  LayerType layerType;
  NetworkBatchingMode networkBatchingMode;
  int bucketCount;
  bool syncQueueTimestamps;
  SliceRouter* sliceRouter;
  std::map<int, base::OperatorSliceContainer*> sliceUIdSliceMap;  // does not own
  std::list<base::OperatorSliceContainer*> slices;                // owns, deployment order
  SliceRegistry upstreamNodeIdOperatorIdSliceIdSliceUIdLocalSliceUIdSetMap;
  SliceRegistry stageNodeIdOperatorIdSliceIdSliceUIdSliceUIdPeerSetMap;
  // Ascending operator id: the order disseminateEvent serves them in.
  std::map<int, BatchRouter*> downstreamOperatorIdPartitionerContainerMap;
  std::map<int, std::map<int, utils::BufferBatch*>> downstreamOperatorIdNodeIdBufferBatchMap;

  StateTransfer stateTransfer;
  // Built with the layer; destroyed first thing in its destructor, before
  // the slices its thread delivers to.
  std::unique_ptr<SliceControlQueue> sliceControlQueue;

 protected:
  // For layer types that add to the base (the event-logging layer). Same
  // threads and locks as the registries they expose.
  OperatorConfigSource* getConfigSource() { return configSource; }
  Node* getNode() { return node; }
  int getBucketCount() const { return bucketCount; }
  // The local slices an event goes to: those of its key's partition, or
  // those of `sliceId` (null for a slice id outside the operator's, logged).
  std::list<base::OperatorSliceContainer*>* targetSlices(utils::BufferGC* bufferGC);
  std::list<base::OperatorSliceContainer*>* targetSlices(utils::BufferGC* bufferGC, int sliceId);
  // Hands the event to each of `targets` (null: none), which both
  // processEvent forms route through; the event-logging layer holds events
  // back here for slices in recovery. Triggers nothing.
  virtual void processEvent(utils::BufferGC* bufferGC, std::list<base::OperatorSliceContainer*>* targets);
  // The same for a run of `count` events that all go to `targets`, in their
  // order: each slice queues the run at once (base::OperatorSliceContainer::
  // processRun). The event-logging layer decides per event.
  virtual void processEventRun(utils::BufferGC* const* handles, int count,
                               std::list<base::OperatorSliceContainer*>* targets);
  // Most events a delivery hands a slice as one run.
  static constexpr int kDeliveryRun = 32;
  // Every upstream slice wired to a local slice.
  const SliceRegistry& getUpstreamSlices() const { return upstreamNodeIdOperatorIdSliceIdSliceUIdLocalSliceUIdSetMap; }
  // The outgoing batches of a downstream operator; null when none is wired.
  BatchRouter* getDownstreamBatches(int downstreamOperatorId);
  void reportSliceCompleted(const char* what, int sliceUId, int transactionToken) {
    stateTransfer.reportCompleted(what, sliceUId, transactionToken);
  }
  // Whether the batches to slices of this node gather the outputs of a
  // pass's run (utils::BufferBatchLocal::RunGather); set by a derived
  // layer's constructor, before any downstream slice is wired.
  bool localBatchesGatherRuns = true;
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_LAYERBASE_H_
