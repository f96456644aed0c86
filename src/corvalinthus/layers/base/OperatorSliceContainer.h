// The common slice container: everything a deployed slice does that does not
// depend on its layer type's delivery order. It holds the slice's identity
// and activity modes, its state buckets with their locks and state
// timestamps, the upstream registrations of those timestamps, the
// serialization of a bucket for checkpoints and state sync, the metrics
// counters (each reset when read), the slice's own adapter connections and
// the flow control of its processing and generator requests. Every layer
// type's slice container derives from it and adds the event queue, the two
// process operations, generate, sendEvent, the adapter callbacks into the
// operator, the queue getters and the discard of what it has queued.
//
// Parameters are read once, at construction, from the operator's
// configuration; a value that is not a number, or out of range
// ("stateAccessBuckets" or a task limit below 0, "processingBatchSize"
// below 1, a negative "processingPriority"), fails the construction with a
// core::lang::RuntimeException* before any bucket exists, so the deploy
// fails. A bad value at run time (the setters) is logged and ignored.
//
// Ownership: owned by its layer, which is not owned. The container holds the
// slice's share of its operator object (released after every bucket's state
// is freed), the state of every bucket, the state timestamps, the flow
// controller, the adapter listeners' tokens (also those of listeners already
// shut down), the connection pool and the failed adapter connections; the
// listeners themselves go to the node's resource releaser once shut down.
//
// Threads: the layer calls registrations, start, stop, setters and state
// transfer under the node's slice lock; processing and generator requests
// run on pool threads, several at once; metrics getters come from the
// performance report, adapter callbacks from I/O threads. Each counter has
// its spin lock, each bucket its lock of the configured kind (the layer
// types take it around the operator's work). The modes are atomic flags
// that the layer sets and the requests read. The state timestamps have no
// lock of their own: registrations exclude processing through the node's
// slice lock, everything else holds the bucket's lock.
#ifndef CORVALINTHUS_LAYERS_BASE_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_BASE_OPERATORSLICECONTAINER_H_

#include <log4cxx/logger.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/lang/Lock.h"
#include "core/lang/ReadWriteLock.h"
#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"
#include "corvalinthus/AccessType.h"
#include "corvalinthus/LockType.h"
#include "corvalinthus/OperatorSliceContainer.h"
#include "corvalinthus/TimestampType.h"
#include "corvalinthus/layers/QueueBounds.h"
#include "corvalinthus/layers/SliceOperations.h"

namespace core {
namespace net {
class TCPServer;
}  // namespace net
}  // namespace core

namespace corvalinthus {

class Operator;
class TCPConnectionPool;

namespace interface {
class OperatorConfigImpl;
}  // namespace interface

namespace utils {
class ConnectToken;
}  // namespace utils

namespace layers {

class FlowController;
class Layer;
class StateTimestampSimple;

namespace base {

// "CONSUME", "GENERATE", "PROCESS" or "UNKNOWN".
const char* getStringFromEnumStartStopType(StartStopType startStopType);

class OperatorSliceContainer : public corvalinthus::OperatorSliceContainer {
 public:
  // The pseudo upstream of generated events that "generatorInputChannel"
  // registers: node, operator and slice uid 100000, slice id 0, one slice
  // with one bucket.
  static const int kGeneratorUpstreamId = 100000;

  // Reads the parameters from `operatorConfigImpl` (kept by the caller) and
  // creates one state per bucket through the operator's stateInit().
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
  ~OperatorSliceContainer() override;

  void onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) override;
  void onReadDataAdapter(char* buf, int size, core::net::TCPConnection* connection) override;
  void onReadWriteError(char* errorMessage, core::net::TCPConnection* connection) override;

  // Registers the generator's pseudo upstream when "generatorInputChannel"
  // is set; uninit unregisters it. Both go through the virtual slots, so a
  // layer type's registrations see them.
  void init() override;
  int getSliceId() override;
  int getSliceUId() override;
  void setGeneratorInterval(int generatorInterval) override;
  // A negative priority is logged and ignored.
  void setPriority(int priority) override;
  // A negative limit is logged and ignored. Neither submits a request.
  void setGeneratorTasks(int generatorTasks) override;
  void setProcesserTasks(int processorTasks) override;
  // GENERATE also hands generator requests over, PROCESS triggers
  // processing; any other value changes nothing.
  void start(StartStopType startStopType) override;
  // Requests already handed over still run and find the mode off.
  void stop(StartStopType startStopType) override;
  // Applied to the state timestamp of every own bucket.
  void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) override;
  void unregisterUpstreamOperator(int operatorId) override;
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  // Only traced here; layer types that need them override.
  void registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void unregisterDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void registerStageSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void unregisterStageSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void triggerProcessing() override;
  // The bucket's operator buffers followed by its serialized state
  // timestamp, handed to the layer's prepareState, which takes them over.
  // An index outside the buckets is logged and ignored.
  void serializeStateBucket(faulttolerance::CheckpointHandler* checkpointHandler, int bucketIndex,
                            bool lockRequired) override;
  // Replaces the bucket's state (and its timestamp, from the last buffer)
  // under the bucket's writer lock; the last bucket completes the restore.
  // The buffers stay the caller's. An index outside the buckets is logged
  // and ignored.
  void deserializeStateBucket(faulttolerance::RecoveryHandler* recoveryHandler, std::list<Buffer*>* buffers,
                              int bucketIndex) override;
  // A recovery without state for the bucket: a fresh operator state and a
  // state timestamp that has seen nothing, so that every upstream event
  // counts as new (under the bucket's writer lock); the last bucket
  // completes the restore, as above.
  void resetStateBucket(faulttolerance::RecoveryHandler* recoveryHandler, int bucketIndex);
  int64_t getStateSize() override;
  // Each resets what it returns.
  int64_t getAverageProcessingTimePerTimeSlice() override;
  int getDataVolumeIn() override;
  int64_t getEventCountIn() override;
  int getDataVolumeOut() override;
  int64_t getEventCountOut() override;
  int64_t getEventCountProcessing() override;
  // Null for an index outside the buckets.
  StateTimestamp* getStateTimestamp(int bucketIndex) override;
  void onConnect(core::net::TCPConnection* tcpConnection, int portId, int sliceUId) override;
  // -1 once the adapters are shut down.
  int connectToAdapter(char* hostname, int port) override;
  // The listener's port id, or 0 when the layer could not listen or the
  // adapters are shut down.
  int bindAdapter(char* hostname, int port) override;
  void disconnectAdapter(int sourceId) override;
  // Dropped when there is no connection `sourceId` or the write fails (the
  // failure arrives through onReadWriteError).
  void writeDataAdapter(void* buf, int size, int sourceId) override;
  void readDataAdapter(void* buf, int size, int sourceId) override;
  // Shuts every adapter listener of the slice down (each is released on the
  // I/O pool once its pending accept has ended) and refuses new connects
  // and binds from then on. The layer calls it before the slice goes and at
  // the node's shut-down, and closes the slice's connections next; the
  // listeners' tokens stay until the container is deleted, since an accept
  // that was already completing may still hand its socket through one.
  void shutDownAdapters();
  void uninit() override;

  // The slice's share of its operator, for blocks that go back to it when
  // the engine lets go of them (serialized state buffers).
  std::shared_ptr<Operator> getOperator() const { return op; }
  // Whether the slice's state holds, on every upstream channel that
  // `queue` lists, every event up to the one `queue` names for the channel
  // (a slice's queue timestamps: the first event it holds queued), so that
  // a slice that holds the events from those on and takes this state over
  // misses none. The slice's progress on a channel is its highest bucket
  // timestamp there: a channel delivers in timestamp order and the slice
  // takes its events in that order. A channel `queue` holds nothing of
  // counts as reached unless `unsetFails` and the state has seen the
  // channel. On false, `shortfall` says which channel falls short and by
  // what. Each bucket is read under its lock, since the slice goes on
  // processing meanwhile.
  bool stateReaches(StateTimestampSimple* queue, bool unsetFails, std::string* shortfall);
  // Sets every entry of the bucket's state timestamp to the largest int64,
  // under the bucket's lock when lockRequired (the caller holds the queue
  // lock, as at a checkpoint point of the unordered types).
  void invalidateBucketTimestamp(int bucketIndex, bool lockRequired);

  int getBucketCount() const { return bucketCount; }
  LockType getLockType() const { return lockType; }
  TimestampType getTimestampType() const { return timestampType; }
  int getProcessingBatchSize() const { return processingBatchSize; }
  int getGeneratorInterval() const { return generatorInterval.load(); }
  bool getGeneratorInputChannel() const { return generatorInputChannel; }
  int getPriority() const { return priority.load(); }
  bool isStarted(StartStopType startStopType);
  FlowController* getFlowController() { return flowController; }

  // `call()`, one of the operator's calls while the slice processes
  // (process, generate, stateAccess, the state operations of a checkpoint
  // or restore and the storage behind them); `what` names it. Whatever the
  // call lets out ends the node through operatorFailed: the caller's bucket
  // lock, queue lock and counts are never left held by a node that goes on.
  template <typename Call>
  auto guardOperator(const char* what, Call call) -> decltype(call()) {
    try {
      return call();
    } catch (...) {
      operatorFailed(what);
    }
  }
  // Called inside a catch handler: one ERROR line "Operator <name> -
  // sliceUId: <uid> - <what> failed: <text>", then exit status 1, with
  // nothing unwound (core::System::exitOnFatalError). The manager sees the
  // node leave and recovery takes over.
  [[noreturn]] void operatorFailed(const char* what);

  // What the slice can do beyond this interface, as its layer type says
  // (SliceOperations); every entry null until a layer type sets its table.
  const SliceOperations& getOperations() const { return *operations; }
  // Drops, unprocessed, every event the slice holds queued, wherever its
  // layer type keeps them (queues, channels, epochs, bucket queues): the
  // number dropped, or -1 when the layer type has no discard of its own.
  // A recovery calls it before it restores the state, which those events
  // would otherwise be applied to before they come again with the replay.
  // Called by the layer on I/O threads while the slice may be processing.
  int discardQueuedEvents() { return operations->discardQueue ? operations->discardQueue(this) : -1; }
  // Delivers `count` events in their order: as one run where the layer
  // type queues runs, else one by one through process(BufferGC*). Called
  // by the layer on the delivering thread; the handles stay the caller's.
  void processRun(utils::BufferGC* const* handles, int count) {
    if (operations->queueRun != nullptr) {
      operations->queueRun(this, handles, count);
      return;
    }
    for (int i = 0; i < count; ++i) process(handles[i]);
  }
  // Whether the layer type has a discard (and so can be recovered with
  // exact counts).
  bool hasQueueDiscard() const { return operations->discardQueue != nullptr; }

 protected:
  // Bucket locking for the layer types: the lock of `lockType` for bucket
  // `bucketIndex` (reader side for READLOCK under RWLOCK, else exclusive).
  // The index must lie in 0 .. bucketCount - 1; unlock with the same index.
  // A bucket's lock is chosen by index and kind at run time, and a pass
  // takes it in one function and gives it back in another, which the
  // analysis cannot follow: it does not check these three.
  void lockBucket(int bucketIndex, AccessType accessType) NO_THREAD_SAFETY_ANALYSIS;
  bool tryLockBucket(int bucketIndex, AccessType accessType) NO_THREAD_SAFETY_ANALYSIS;
  void unlockBucket(int bucketIndex) NO_THREAD_SAFETY_ANALYSIS;
  // Holds a bucket's lock for a scope (when `take`, else nothing).
  class BucketGuard {
   public:
    BucketGuard(OperatorSliceContainer* slice, int bucketIndex, AccessType accessType, bool take = true);
    ~BucketGuard();

   private:
    BucketGuard(const BucketGuard&) = delete;
    BucketGuard& operator=(const BucketGuard&) = delete;

    OperatorSliceContainer* slice;  // not owned
    int bucketIndex;
    bool held;
  };

  // Runs `run` with `lock` let go and takes the lock again afterwards, also
  // when run throws: a layer type's hand-over points, where its queue lock
  // is held on entry and must be held again on the way out (a pass's frame
  // gives it back at its end).
  template <typename Run>
  static void runUnlocked(core::lang::SpinLock& lock, Run run) REQUIRES(lock) {
    lock.unlock();
    try {
      run();
    } catch (...) {
      lock.lock();
      throw;
    }
    lock.lock();
  }

  // Counter updates for the layer types: one event of `bytes` accepted into
  // the queue (or a run of `events` events of `bytes` together), one output
  // event, one processing pass.
  void countEventIn(int bytes) { countEventsIn(bytes, 1); }
  void countEventsIn(int bytes, int events);
  void countEventOut(int bytes) {
    OutputTally* tally = openTally;
    if (tally != nullptr && tally->slice == this) {
      tally->bytes += bytes;
      ++tally->events;
      return;
    }
    countEventsOut(bytes, 1);
  }
  void countEventsOut(int bytes, int64_t events);
  // `timed`: the pass's microseconds were measured; the average pass time
  // is that of the measured passes.
  void countProcessingPass(int64_t microseconds, int64_t events, bool timed = true);
  // Whether the pass that starts now is one the pass time is sampled from:
  // one in kPassTimeSample of the slice's passes (reading the clock twice
  // cost more than a short pass itself). Any thread.
  bool timesThisPass() {
    return (passesStarted.fetch_add(1, std::memory_order_relaxed) & (kPassTimeSample - 1)) == 0;
  }
  static const uint32_t kPassTimeSample = 8;

  // The output counts of a stretch of processing that the constructing
  // thread does for this slice alone (a pass's run): while it is open,
  // this slice's countEventOut on that thread adds up without the lock,
  // and its end counts the sum in at once. Other threads and other slices
  // count as usual; a tally opened inside another one (for another slice)
  // gives the thread back to the outer one when it ends. Lives on the
  // stack of the thread that opened it.
  class OutputTally {
   public:
    explicit OutputTally(OperatorSliceContainer* slice) : slice(slice), outer(openTally) { openTally = this; }
    ~OutputTally() {
      openTally = outer;
      if (events > 0) slice->countEventsOut(static_cast<int>(bytes), events);
    }

   private:
    friend class OperatorSliceContainer;
    OutputTally(const OutputTally&) = delete;
    OutputTally& operator=(const OutputTally&) = delete;

    OperatorSliceContainer* slice;
    OutputTally* outer;
    int64_t bytes = 0;
    int64_t events = 0;
  };

  // The layer type's operations, set by its constructor: the most derived
  // type's table wins (SliceOperations says how a type adds to its base's).
  // The table is static and outlives the container.
  void setOperations(const SliceOperations& table) { operations = &table; }

  // The queue bound, for the layer types that keep eventQueueSize. Under
  // their queue lock, after the queue grew / after a pass took from it (or
  // events left it otherwise): whether the slice has just gone over the
  // bound / come back to half of it. After a true answer the caller calls
  // reportQueueBound once it has let the queue lock go.
  //
  // `drainable` tells whether a pass could take an event now. The ordered
  // types keep events that wait for others (a merge waits for every
  // channel, an epoch for its closing or its Commit); a slice that holds
  // its producers back while it waits for more input could wait forever,
  // since that input may come through the same peer connection or from a
  // held generator. So such a slice counts as back while nothing of its
  // queue can be processed, and goes over again only once something can.
  bool queueWentOverBound(bool drainable = true) {
    if (queueOverBound.load(std::memory_order_relaxed) || !drainable || queueBounds == nullptr ||
        eventQueueSize <= queueBounds->getSliceQueueBytes())
      return false;
    queueOverBound.store(true, std::memory_order_release);
    return true;
  }
  bool queueCameBackInBound(bool drainable = true) {
    if (!queueOverBound.load(std::memory_order_relaxed) ||
        (drainable && eventQueueSize > queueBounds->getSliceQueueBytes() / 2))
      return false;
    queueOverBound.store(false, std::memory_order_release);
    return true;
  }
  // Passes and deliveries on other threads may cross the bound again before
  // this runs, so it reports the slice's present state, not the crossing
  // its caller saw: the last report always leaves the node's record right.
  void reportQueueBound() { queueBounds->sliceBoundChanged(this, queueOverBound); }
  // Under the queue lock, after an event was queued: a delivery that leaves
  // the slice over its bound is noted for the delivering thread, which
  // holds its peer back on this slice (QueueBounds). A slice that does not
  // process drains nothing, so it holds no peer (which may be bringing the
  // request that starts or removes it).
  void noteDelivery() {
    if (queueOverBound.load(std::memory_order_relaxed) && startedProcessing.load(std::memory_order_relaxed)) {
      QueueBounds::noteDeliveredOverBound(this);
    }
  }

  // Set at construction; a layer type's constructor may point it at its own.
  log4cxx::LoggerPtr logger;
  Layer* layer;  // the owning layer; not owned
  // The slice's share of its operator object; the object's deleter also
  // releases the library once every share is gone.
  std::shared_ptr<Operator> op;
  int sliceId;
  int sliceUId;
  std::atomic<bool> startedConsumption;
  std::atomic<bool> startedGeneration;
  std::atomic<bool> startedProcessing;
  LockType lockType;
  TimestampType timestampType;
  int bucketCount;
  // Per bucket: the operator's state, its state timestamp and one lock of
  // each kind; lockType decides which one is used.
  std::vector<void*> buckets;
  std::vector<StateTimestamp*> bucketTimestamps;
  std::unique_ptr<core::lang::SpinLock[]> bucketSpinLocks;
  std::unique_ptr<core::lang::Lock[]> bucketMutexLocks;
  std::vector<std::unique_ptr<core::lang::ReadWriteLock>> bucketRWLocks;  // readers preferred
  int processingBatchSize;                                                // most events one processing pass takes
  // The counters, each group with its lock on a cache line of its own:
  // deliveries, outputs and passes come from different threads, and a line
  // that two of them write would travel between their cores every event.
  // Since the last read: bytes and events accepted into the queue...
  alignas(64) core::lang::SpinLock dataVolumeInLock;
  int32_t dataVolumeIn GUARDED_BY(dataVolumeInLock);
  int64_t eventCountIn GUARDED_BY(dataVolumeInLock);
  // ... and out ...
  alignas(64) core::lang::SpinLock dataVolumeOutLock;
  // The tally open on this thread, if any.
  static inline thread_local OutputTally* openTally = nullptr;
  int32_t dataVolumeOut GUARDED_BY(dataVolumeOutLock);
  int64_t eventCountOut GUARDED_BY(dataVolumeOutLock);
  // ... and the wall-clock microseconds of the processing passes, their
  // number and the events they processed.
  alignas(64) core::lang::SpinLock processingTimeLock;
  int64_t processingTimeTotal GUARDED_BY(processingTimeLock);
  int32_t processingTimeTuples GUARDED_BY(processingTimeLock);
  int64_t eventCountProc GUARDED_BY(processingTimeLock);
  std::atomic<uint32_t> passesStarted{0};  // which passes are timed
  // Bytes queued now and timestamp of the last queued event; kept by the
  // layer types under their queue lock, beside which they lie.
  alignas(64) int64_t eventQueueSize;
  int64_t eventQueueTimestamp;
  // Request arguments; changed at run time while requests read them.
  std::atomic<int> generatorInterval;
  bool generatorInputChannel;  // register the pseudo upstream of generated events
  std::atomic<int> priority;
  FlowController* flowController;  // owned
  QueueBounds* queueBounds;        // the layer's (LayerBase); may be null; not owned
  // Over the bound; changed under the layer type's queue lock, read by the
  // reports outside it.
  std::atomic<bool> queueOverBound;
  // The slice's adapter listeners and their tokens (owned); collectors may
  // bind from several threads, so under tcpServersLock.
  std::map<core::net::TCPServer*, utils::ConnectToken*> tcpServers GUARDED_BY(tcpServersLock);
  // Tokens of listeners already shut down, deleted with the container.
  std::vector<utils::ConnectToken*> retiredTokens GUARDED_BY(tcpServersLock);
  // Set by shutDownAdapters; under tcpServersLock.
  bool adaptersShutDown GUARDED_BY(tcpServersLock);
  core::lang::SpinLock tcpServersLock;
  // The slice's adapter connections; this slice listens, pool id = sliceUId.
  TCPConnectionPool* tcpConnectionPool;  // owned
  // Adapter connections that failed, deleted with the container; failures
  // of several connections arrive on several I/O threads.
  std::set<core::net::TCPConnection*> obsoleteConnections GUARDED_BY(obsoleteConnectionsLock);
  core::lang::SpinLock obsoleteConnectionsLock;
  // See setOperations; not owned.
  const SliceOperations* operations;

 private:
  // The frame of every layer type's processing pass: it reports the bound,
  // counts the pass and hands the request back.
  friend class ProcessingPass;

  bool validBucket(int bucketIndex, const char* operation);
  bool adaptersAreShutDown() EXCLUDES(tcpServersLock);
};

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_BASE_OPERATORSLICECONTAINER_H_
