/*
 * Runs one slice of an operator. Each of its bucketCount buckets holds an operator state, a
 * StateTimestamp and a lock, and the slice's lockType picks which lock family is used.
 * Construction reads and checks the parameters, builds the buckets, then the flow controller and
 * connection pool. init and uninit add and remove the generator's upstream channel, and start and
 * stop switch consumption, generation and processing. State calls take the matching bucket lock
 * and run operator code under guardOperator. The statistics counters each have their own lock and
 * reset when read. The adapter listeners can be shut down once, after which binds and connects are
 * refused.
 */
#include "corvalinthus/layers/base/OperatorSliceContainer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/System.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Exception.h"
#include "core/lang/Guard.h"
#include "core/lang/RuntimeException.h"
#include "core/net/TCPConnection.h"
#include "core/net/TCPConnectionIOException.h"
#include "core/net/TCPServer.h"
#include "core/util/Logging.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/TCPConnectionPool.h"
#include "corvalinthus/faulttolerance/RecoveryHandler.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/StateTimestampSimple.h"
#include "corvalinthus/layers/StateTimestampVector.h"
#include "corvalinthus/layers/base/OperatorFailure.h"
#include "corvalinthus/utils/ConnectToken.h"

namespace corvalinthus {
namespace layers {
namespace base {

namespace {

// The table of a container whose layer type has set none: it can do nothing
// beyond the interface.
const SliceOperations kNoOperations;

// The slice's parameters, read and checked before anything is built, so a
// bad value fails the construction with nothing to undo.
struct SliceParameters {
  // Kept so the trace line can show the text as it was given.
  std::string lockTypeText;
  LockType lockType;
  TimestampType timestampType;
  int bucketCount;
  int processingBatchSize;
  int generatorInterval;
  bool generatorInputChannel;
  int priority;
  int generatorTasks;
  int processorTasks;

  // Every read happens here, so a failing parameter throws before the container has allocated
  // anything.
  explicit SliceParameters(interface::OperatorConfigImpl* config) {
    // Without a lockType parameter the buckets use spin locks.
    lockTypeText = config->getParameter("lockType", const_cast<char*>("spinlock"));
    lockType = lockTypeFromParameter(lockTypeText);
    std::string timestampText = config->getParameter("timestampType", const_cast<char*>("simple"));
    // Only the exact text "vector" chooses VECTOR. "simple", "Vector" or anything else gives
    // SIMPLE.
    timestampType = timestampText == "vector" ? VECTOR : SIMPLE;
    // Zero buckets is allowed. The slice then has no state, and every bucket call fails
    // validBucket.
    bucketCount = atLeast(config, "stateAccessBuckets", 1, 0);
    // At least one event per batch; the default is 10.
    processingBatchSize = atLeast(config, "processingBatchSize", 10, 1);
    // Not checked here. -1 is the default, and the value is passed on unchanged to
    // submitGenerateTasks.
    generatorInterval = config->getParameterAsInt("timerInterval", -1);
    generatorInputChannel = config->getParameterAsBool("generatorInputChannel", false);
    // Task limits and priority may be 0 but not negative, the same rule the setters below keep.
    priority = atLeast(config, "processingPriority", 0, 0);
    generatorTasks = atLeast(config, "processingTasksGenerator", 1, 0);
    processorTasks = atLeast(config, "processingTasksProcessor", 1, 0);
  }

  // Throws a core::lang::RuntimeException* for a value under minimum. For processingPriority = -1
  // with minimum 0 the message reads "Operator parameter processingPriority of operator <name>
  // must be at least 0: -1".
  static int atLeast(interface::OperatorConfigImpl* config, const char* key, int defaultValue, int minimum) {
    int value = config->getParameterAsInt(key, defaultValue);
    if (value < minimum) {
      throw new core::lang::RuntimeException(std::string("Operator parameter ") + key + " of operator " +
                                             config->getOperatorName() + " must be at least " +
                                             std::to_string(minimum) + ": " + std::to_string(value));
    }
    return value;
  }
};

}  // namespace

// Only renames startStopTypeName for the log lines below.
const char* getStringFromEnumStartStopType(StartStopType startStopType) { return startStopTypeName(startStopType); }

// operations starts at the empty table and is replaced only if a layer type sets one.
OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : logger(core::util::getLogger("corvalinthus.layers.base.OperatorSliceContainer")),
      layer(layer),
      op(std::move(op)),
      sliceId(sliceId),
      sliceUId(sliceUId),
      startedConsumption(false),
      startedGeneration(false),
      startedProcessing(false),
      adaptersShutDown(false),
      operations(&kNoOperations) {
  // Parsed into a local first, so the members are assigned only after every check has passed.
  SliceParameters parameters(operatorConfigImpl);
  lockType = parameters.lockType;
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - state lock type is: " << parameters.lockTypeText);
  timestampType = parameters.timestampType;
  bucketCount = parameters.bucketCount;
  // buckets, bucketTimestamps and bucketRWLocks are filled in step, so index i of each belongs to
  // bucket i.
  buckets.reserve(bucketCount);
  bucketTimestamps.reserve(bucketCount);
  // Spin and mutex arrays are allocated whatever lockType is chosen. With bucketCount 0 they are
  // zero-length arrays.
  bucketSpinLocks.reset(new core::lang::SpinLock[bucketCount]);
  bucketMutexLocks.reset(new core::lang::Lock[bucketCount]);
  bucketRWLocks.reserve(bucketCount);
  try {
    for (int i = 0; i < bucketCount; ++i) {
      // Each bucket gets its own fresh state from the operator.
      buckets.push_back(this->op->stateInit());
      if (timestampType == VECTOR) {
        bucketTimestamps.push_back(new StateTimestampVector());
      } else {
        bucketTimestamps.push_back(new StateTimestampSimple());
      }
      bucketRWLocks.emplace_back(new core::lang::ReadWriteLock(false));
    }
  } catch (...) {
    // No destructor runs for a container that is not made: the buckets
    // made so far go back to the operator here, and the deploy fails.
    for (void* state : buckets) this->op->freeState(state);
    for (StateTimestamp* timestamp : bucketTimestamps) delete timestamp;
    throw;
  }
  processingBatchSize = parameters.processingBatchSize;
  processingTimeTotal = 0;
  processingTimeTuples = 0;
  dataVolumeIn = 0;
  eventCountIn = 0;
  dataVolumeOut = 0;
  eventCountOut = 0;
  eventCountProc = 0;
  eventQueueSize = 0;
  eventQueueTimestamp = 0;
  // Stored atomically because setGeneratorInterval and setPriority can replace these values later
  // from other threads.
  generatorInterval.store(parameters.generatorInterval);
  generatorInputChannel = parameters.generatorInputChannel;
  priority.store(parameters.priority);
  // A layer of the engine's bounds its slices' queues; other layers (a
  // test's neighbour) leave them unbounded.
  LayerBase* layerBase = dynamic_cast<LayerBase*>(layer);
  queueBounds = layerBase != nullptr ? layerBase->getQueueBounds() : nullptr;
  queueOverBound = false;
  // Created last but one, after the state exists, since the tasks it submits work on that state.
  flowController =
      new FlowController(parameters.generatorTasks, parameters.processorTasks, layer, this, queueBounds);
  tcpConnectionPool = new TCPConnectionPool(this, sliceUId);
}

// Each state is freed through the operator before op.reset drops the slice's share, so freeState
// still has a live operator.
OperatorSliceContainer::~OperatorSliceContainer() {
  for (int i = 0; i < bucketCount; ++i) {
    op->freeState(buckets[i]);
    delete bucketTimestamps[i];
  }
  buckets.clear();
  bucketTimestamps.clear();
  op.reset();
  // Deleted before the listeners and pool, so no task submitted by this slice remains under its
  // control.
  delete flowController;
  // A slice that goes while over its bound no longer holds the others.
  if (queueOverBound.exchange(false)) reportQueueBound();
  // Each listener is shut down before its token is deleted.
  for (auto& entry : tcpServers) {
    entry.first->shutDown();
    delete entry.second;
  }
  tcpServers.clear();
  // Tokens retired by shutDownAdapters or by a late bind live until here.
  for (utils::ConnectToken* token : retiredTokens) delete token;
  retiredTokens.clear();
  delete tcpConnectionPool;
  // An I/O thread may still be filing a failed connection.
  core::lang::Guard guard(obsoleteConnectionsLock);
  for (core::net::TCPConnection* connection : obsoleteConnections) delete connection;
  obsoleteConnections.clear();
}

// Data packets are ignored by this container.
void OperatorSliceContainer::onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) {}

void OperatorSliceContainer::onReadDataAdapter(char* buf, int size, core::net::TCPConnection* connection) {
  layer->onReadDataAdapter(connection, sliceUId, buf, size);
}

// The layer hears of the failure first. The connection is then filed for deletion at destruction
// rather than deleted now.
void OperatorSliceContainer::onReadWriteError(char* errorMessage, core::net::TCPConnection* connection) {
  layer->onReadWriteError(tcpConnectionPool, connection, sliceUId, errorMessage);
  core::lang::Guard guard(obsoleteConnectionsLock);
  obsoleteConnections.insert(connection);
}

// The generator is registered as an operator with 1 slice and 1 bucket, and as a slice whose node
// id, operator id and slice uid are all kGeneratorUpstreamId with slice id 0. These are the ids
// CollectorGenerator writes into its headers.
void OperatorSliceContainer::init() {
  if (generatorInputChannel) {
    registerUpstreamOperator(kGeneratorUpstreamId, 1, 1);
    registerUpstreamSlice(kGeneratorUpstreamId, kGeneratorUpstreamId, 0, kGeneratorUpstreamId);
  }
}

// The same channel is removed in the reverse order: slice first, then operator.
void OperatorSliceContainer::uninit() {
  if (generatorInputChannel) {
    unregisterUpstreamSlice(kGeneratorUpstreamId, kGeneratorUpstreamId, 0, kGeneratorUpstreamId);
    unregisterUpstreamOperator(kGeneratorUpstreamId);
  }
}

int OperatorSliceContainer::getSliceId() { return sliceId; }

int OperatorSliceContainer::getSliceUId() { return sliceUId; }

// Only stored. start(GENERATE) reads it when it submits the generate tasks.
void OperatorSliceContainer::setGeneratorInterval(int generatorInterval) {
  this->generatorInterval.store(generatorInterval);
}

// A negative priority is logged and dropped, and 0 is accepted. The value is read on each
// triggerProcessing.
void OperatorSliceContainer::setPriority(int priority) {
  if (priority < 0) {
    CORV_LOG_WARN(logger, "(sliceUId: " << sliceUId << ") - ignoring processing priority " << priority);
    return;
  }
  this->priority.store(priority);
}

// Negative limits are logged and ignored, and 0 is passed on. The same rule applies to
// setProcesserTasks.
void OperatorSliceContainer::setGeneratorTasks(int generatorTasks) {
  if (generatorTasks < 0) {
    CORV_LOG_WARN(logger, "(sliceUId: " << sliceUId << ") - ignoring generator task limit " << generatorTasks);
    return;
  }
  flowController->setGeneratorTasks(generatorTasks);
}

void OperatorSliceContainer::setProcesserTasks(int processorTasks) {
  if (processorTasks < 0) {
    CORV_LOG_WARN(logger, "(sliceUId: " << sliceUId << ") - ignoring processor task limit " << processorTasks);
    return;
  }
  flowController->setProcessorTasks(processorTasks);
}

// CONSUME only sets its flag. GENERATE also submits the generate tasks with the current interval,
// and PROCESS also triggers processing so already queued events get worked on. Other values are
// logged and ignored.
void OperatorSliceContainer::start(StartStopType startStopType) {
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - started slice w/ mode "
                                       << getStringFromEnumStartStopType(startStopType) << ")");
  switch (startStopType) {
    case CONSUME:
      startedConsumption.store(true);
      break;
    case GENERATE:
      startedGeneration.store(true);
      flowController->submitGenerateTasks(generatorInterval.load());
      break;
    case PROCESS:
      startedProcessing.store(true);
      triggerProcessing();
      break;
    default:
      break;
  }
}

// Only clears the flags. Nothing submitted earlier is withdrawn here.
void OperatorSliceContainer::stop(StartStopType startStopType) {
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - stopped slice w/ mode "
                                       << getStringFromEnumStartStopType(startStopType) << ")");
  switch (startStopType) {
    case CONSUME:
      startedConsumption.store(false);
      break;
    case GENERATE:
      startedGeneration.store(false);
      break;
    case PROCESS:
      startedProcessing.store(false);
      break;
    default:
      break;
  }
}

// Any other value reports not started.
bool OperatorSliceContainer::isStarted(StartStopType startStopType) {
  switch (startStopType) {
    case CONSUME:
      return startedConsumption.load();
    case GENERATE:
      return startedGeneration.load();
    case PROCESS:
      return startedProcessing.load();
    default:
      return false;
  }
}

// Every bucket's timestamp gets the same registration, so all buckets track the same upstream
// channels.
void OperatorSliceContainer::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - register upstream operator "
                                       << Directory::operatorText(operatorId));
  for (StateTimestamp* timestamp : bucketTimestamps)
    timestamp->registerUpstreamOperator(operatorId, slicesCount, bucketCount);
}

void OperatorSliceContainer::unregisterUpstreamOperator(int operatorId) {
  CORV_LOG_TRACE(logger,
                 "(sliceUId: " << sliceUId << ") - unregister upstream operator "
                               << Directory::operatorText(operatorId));
  for (StateTimestamp* timestamp : bucketTimestamps) timestamp->unregisterUpstreamOperator(operatorId);
}

void OperatorSliceContainer::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  CORV_LOG_TRACE(logger, "(sliceUId: " << this->sliceUId << ") - register upstream slice "
                                       << Directory::sliceTupleText(nodeId, operatorId, sliceId, sliceUId));
  for (StateTimestamp* timestamp : bucketTimestamps)
    timestamp->registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
}

void OperatorSliceContainer::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  CORV_LOG_TRACE(logger, "(sliceUId: " << this->sliceUId << ") - unregister upstream slice "
                                       << Directory::sliceTupleText(nodeId, operatorId, sliceId, sliceUId));
  for (StateTimestamp* timestamp : bucketTimestamps) {
    timestamp->unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  }
}

// Downstream and stage slices are only logged; the container keeps no record of them.
void OperatorSliceContainer::registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  CORV_LOG_TRACE(logger, "(sliceUId: " << this->sliceUId << ") - register downstream slice "
                                       << Directory::sliceTupleText(nodeId, operatorId, sliceId, sliceUId));
}

void OperatorSliceContainer::unregisterDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  CORV_LOG_TRACE(logger, "(sliceUId: " << this->sliceUId << ") - unregister downstream slice "
                                       << Directory::sliceTupleText(nodeId, operatorId, sliceId, sliceUId));
}

void OperatorSliceContainer::registerStageSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  CORV_LOG_TRACE(logger, "(sliceUId: " << this->sliceUId << ") - register stage slice "
                                       << Directory::sliceTupleText(nodeId, operatorId, sliceId, sliceUId));
}

void OperatorSliceContainer::unregisterStageSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  CORV_LOG_TRACE(logger, "(sliceUId: " << this->sliceUId << ") - unregister stage slice "
                                       << Directory::sliceTupleText(nodeId, operatorId, sliceId, sliceUId));
}

// Each trigger reads the current priority, so setPriority affects the next trigger.
void OperatorSliceContainer::triggerProcessing() { flowController->submitProcessingTasks(priority.load()); }

// READLOCK takes a shared lock only with RWLOCK. The spin and mutex types are always exclusive.
// Any other lockType takes no lock.
void OperatorSliceContainer::lockBucket(int bucketIndex, AccessType accessType) {
  switch (lockType) {
    case SPINLOCK:
      bucketSpinLocks[bucketIndex].lock();
      break;
    case MUTEXLOCK:
      bucketMutexLocks[bucketIndex].lock();
      break;
    case RWLOCK:
      if (accessType == READLOCK) {
        bucketRWLocks[bucketIndex]->lockReader();
      } else {
        bucketRWLocks[bucketIndex]->lockWriter();
      }
      break;
    default:
      break;
  }
}

// Mirrors lockBucket. For an unknown lockType it reports success without locking.
bool OperatorSliceContainer::tryLockBucket(int bucketIndex, AccessType accessType) {
  switch (lockType) {
    case SPINLOCK:
      return bucketSpinLocks[bucketIndex].tryLock();
    case MUTEXLOCK:
      return bucketMutexLocks[bucketIndex].tryLock();
    case RWLOCK:
      return accessType == READLOCK ? bucketRWLocks[bucketIndex]->tryLockReader()
                                    : bucketRWLocks[bucketIndex]->tryLockWriter();
    default:
      return true;
  }
}

// With take false the guard neither locks nor unlocks. Callers pass false when they already hold
// the bucket.
OperatorSliceContainer::BucketGuard::BucketGuard(OperatorSliceContainer* slice, int bucketIndex, AccessType accessType,
                                                 bool take)
    : slice(slice), bucketIndex(bucketIndex), held(take) {
  if (held) slice->lockBucket(bucketIndex, accessType);
}

OperatorSliceContainer::BucketGuard::~BucketGuard() {
  if (held) slice->unlockBucket(bucketIndex);
}

// The read-write lock uses one unlock for both reader and writer holds.
void OperatorSliceContainer::unlockBucket(int bucketIndex) {
  switch (lockType) {
    case SPINLOCK:
      bucketSpinLocks[bucketIndex].unlock();
      break;
    case MUTEXLOCK:
      bucketMutexLocks[bucketIndex].unlock();
      break;
    case RWLOCK:
      bucketRWLocks[bucketIndex]->unlock();
      break;
    default:
      break;
  }
}

// With 4 buckets, indexes 0 to 3 pass; 4 or -1 are logged and the operation is skipped.
bool OperatorSliceContainer::validBucket(int bucketIndex, const char* operation) {
  if (bucketIndex >= 0 && bucketIndex < bucketCount) return true;
  CORV_LOG_ERROR(logger, "(sliceUId: " << sliceUId << ") - " << operation << " of bucket " << bucketIndex
                                       << " ignored: the slice has " << bucketCount << " buckets");
  return false;
}

// Ends the process; it does not return.
void OperatorSliceContainer::operatorFailed(const char* what) {
  OperatorFailure::endNode(logger, layer->getOperatorId(), sliceUId, what);
}

// The operator's buffers come first and the timestamp buffer, when there is one, comes last.
// deserializeStateBucket reads the last entry as the timestamp.
void OperatorSliceContainer::serializeStateBucket(faulttolerance::CheckpointHandler* checkpointHandler, int bucketIndex,
                                                  bool lockRequired) {
  if (!validBucket(bucketIndex, "serialization")) return;
  BucketGuard bucket(this, bucketIndex, READLOCK, lockRequired);
  // The unique_ptr frees the list itself when the method returns; prepareState receives it only
  // for the length of the call.
  std::unique_ptr<std::list<Buffer*>> buffers(new std::list<Buffer*>());
  guardOperator("serializeState", [&] { op->serializeState(buckets[bucketIndex], buffers.get()); });
  Buffer* timestampBuffer = bucketTimestamps[bucketIndex]->serialize();
  if (timestampBuffer != nullptr) buffers->push_back(timestampBuffer);
  // The storage and state-transfer work behind a checkpoint point runs the
  // operator's and the storage library's code.
  guardOperator("prepareState", [&] {
    layer->prepareState(op.get(), checkpointHandler, bucketIndex, buffers.get(), bucketTimestamps[bucketIndex]);
  });
}

// From [s1, s2, t] the operator gets [s1, s2] and the timestamp gets t. A list of only [t] gives a
// fresh stateInit state. A null or empty list also gives a fresh state and leaves the timestamp as
// it is.
void OperatorSliceContainer::deserializeStateBucket(faulttolerance::RecoveryHandler* recoveryHandler,
                                                    std::list<Buffer*>* buffers, int bucketIndex) {
  if (!validBucket(bucketIndex, "restore")) return;
  std::list<Buffer*> stateBuffers;
  Buffer* timestampBuffer = nullptr;
  if (buffers != nullptr && !buffers->empty()) {
    stateBuffers = *buffers;
    timestampBuffer = stateBuffers.back();
    stateBuffers.pop_back();
  }
  {
    // The write lock covers freeing, replacing and the timestamp update, so no reader sees a freed
    // state.
    BucketGuard bucket(this, bucketIndex, WRITELOCK);
    guardOperator("deserializeState", [&] {
      op->freeState(buckets[bucketIndex]);
      buckets[bucketIndex] = stateBuffers.empty() ? op->stateInit() : op->deserializeState(&stateBuffers);
    });
    if (timestampBuffer != nullptr) bucketTimestamps[bucketIndex]->deserialize(timestampBuffer);
  }
  // Completion is reported only for the bucket with the highest index, outside the lock. A caller
  // must restore that bucket last.
  if (bucketIndex == bucketCount - 1 && recoveryHandler != nullptr) recoveryHandler->completed();
}

// The timestamp is set to -1 together with the fresh state.
void OperatorSliceContainer::resetStateBucket(faulttolerance::RecoveryHandler* recoveryHandler, int bucketIndex) {
  if (!validBucket(bucketIndex, "restore")) return;
  {
    BucketGuard bucket(this, bucketIndex, WRITELOCK);
    op->freeState(buckets[bucketIndex]);
    buckets[bucketIndex] = op->stateInit();
    bucketTimestamps[bucketIndex]->setTimestamp(-1);
  }
  if (bucketIndex == bucketCount - 1 && recoveryHandler != nullptr) recoveryHandler->completed();
}

// For each channel in the queue, progress starts at -1 and takes the highest value any bucket
// holds. Queued 50 with progress 40 fails, while progress 50 passes. A channel the queue has not
// filled passes unless unsetFails is set and some bucket holds it at 0 or more. Only the first
// failing channel is described, and shortfall is written only when the result is false.
bool OperatorSliceContainer::stateReaches(StateTimestampSimple* queue, bool unsetFails, std::string* shortfall) {
  struct Channel {
    int operatorId, sliceId, bucketId;
    int64_t queued;
    int64_t progress;
  };
  std::vector<Channel> channels;
  queue->forEachChannel([&channels](int operatorId, int sliceId, int bucketId, int64_t value) {
    channels.push_back(Channel{operatorId, sliceId, bucketId, value, -1});
  });
  for (int i = 0; i < bucketCount; ++i) {
    // A writer: the vector form files an entry for a channel it is asked
    // about and has none of.
    BucketGuard bucket(this, i, WRITELOCK);
    for (Channel& c : channels) {
      c.progress = std::max(c.progress, bucketTimestamps[i]->getTimestampMax(c.operatorId, c.sliceId, c.bucketId));
    }
  }
  const int64_t unset = queue->getChannelInitialTimestamp();
  for (const Channel& c : channels) {
    std::string channel = Directory::operatorText(c.operatorId) + "/" + std::to_string(c.sliceId) + "[" +
                          std::to_string(c.bucketId) + "]";
    if (c.queued == unset) {
      if (!unsetFails || c.progress < 0) continue;
      *shortfall = "nothing of upstream channel " + channel + " has been queued yet, while the state holds it up to " +
                   std::to_string(c.progress);
      return false;
    }
    if (c.progress >= c.queued) continue;
    *shortfall = "upstream channel " + channel + ": the state holds it up to " + std::to_string(c.progress) +
                 ", the queue only from " + std::to_string(c.queued) + " on";
    return false;
  }
  return true;
}

// The timestamp is set to the largest int64_t.
void OperatorSliceContainer::invalidateBucketTimestamp(int bucketIndex, bool lockRequired) {
  if (!validBucket(bucketIndex, "invalidation")) return;
  BucketGuard bucket(this, bucketIndex, WRITELOCK, lockRequired);
  bucketTimestamps[bucketIndex]->setTimestamp(std::numeric_limits<int64_t>::max());
}

// Each bucket is locked only while it is read, so the sum is not one snapshot across all buckets.
int64_t OperatorSliceContainer::getStateSize() {
  int64_t size = 0;
  for (int i = 0; i < bucketCount; ++i) {
    BucketGuard bucket(this, i, READLOCK);
    size += guardOperator("getStateSize", [&] { return op->getStateSize(buckets[i]); });
  }
  return size;
}

// The in and out counters use separate locks, so their updates do not wait on each other.
void OperatorSliceContainer::countEventsIn(int bytes, int events) {
  core::lang::Guard guard(dataVolumeInLock);
  dataVolumeIn += bytes;
  eventCountIn += events;
}

void OperatorSliceContainer::countEventsOut(int bytes, int64_t events) {
  core::lang::Guard guard(dataVolumeOutLock);
  dataVolumeOut += bytes;
  eventCountOut += events;
}

// The time is added only for timed passes, while events are counted for every pass.
void OperatorSliceContainer::countProcessingPass(int64_t microseconds, int64_t events, bool timed) {
  core::lang::Guard guard(processingTimeLock);
  if (timed) {
    processingTimeTotal += microseconds;
    ++processingTimeTuples;
  }
  eventCountProc += events;
}

// Truncates; a total of 7 over 2 timed passes gives 3. Reading starts a new period.
int64_t OperatorSliceContainer::getAverageProcessingTimePerTimeSlice() {
  core::lang::Guard guard(processingTimeLock);
  int64_t average = 0;
  if (processingTimeTuples > 0) {
    average = static_cast<int64_t>(static_cast<double>(processingTimeTotal) / processingTimeTuples);
  }
  processingTimeTotal = 0;
  processingTimeTuples = 0;
  return average;
}

// Each counter's value since the last read, which starts the next period.

int OperatorSliceContainer::getDataVolumeIn() {
  // std::exchange returns the old value and zeroes the counter under the same lock.
  core::lang::Guard guard(dataVolumeInLock);
  return std::exchange(dataVolumeIn, 0);
}

int64_t OperatorSliceContainer::getEventCountIn() {
  core::lang::Guard guard(dataVolumeInLock);
  return std::exchange(eventCountIn, 0);
}

int OperatorSliceContainer::getDataVolumeOut() {
  core::lang::Guard guard(dataVolumeOutLock);
  return std::exchange(dataVolumeOut, 0);
}

int64_t OperatorSliceContainer::getEventCountOut() {
  core::lang::Guard guard(dataVolumeOutLock);
  return std::exchange(eventCountOut, 0);
}

int64_t OperatorSliceContainer::getEventCountProcessing() {
  core::lang::Guard guard(processingTimeLock);
  return std::exchange(eventCountProc, 0);
}

// Unlike validBucket, an index out of range returns null without logging.
StateTimestamp* OperatorSliceContainer::getStateTimestamp(int bucketIndex) {
  if (bucketIndex < 0 || bucketIndex >= bucketCount) return nullptr;
  return bucketTimestamps[bucketIndex];
}

void OperatorSliceContainer::onConnect(core::net::TCPConnection* tcpConnection, int portId, int sliceUId) {
  layer->onConnect(tcpConnection, portId, sliceUId);
}

bool OperatorSliceContainer::adaptersAreShutDown() {
  core::lang::Guard guard(tcpServersLock);
  return adaptersShutDown;
}

// Returns -1 once the adapters have been shut down.
int OperatorSliceContainer::connectToAdapter(char* hostname, int port) {
  if (adaptersAreShutDown()) return -1;
  return layer->connectToAdapter(tcpConnectionPool, hostname, port);
}

// Returns 0 after shutdown or when the layer cannot bind. The token is deleted only when no
// listener was made. Otherwise it is kept in tcpServers or retiredTokens until the destructor.
int OperatorSliceContainer::bindAdapter(char* hostname, int port) {
  if (adaptersAreShutDown()) return 0;
  utils::ConnectToken* token = new utils::ConnectToken(tcpConnectionPool, false);
  core::net::TCPServer* server = layer->bindAdapter(token, hostname, port);
  if (server == nullptr) {
    delete token;
    return 0;
  }
  bool late;
  {
    // The flag is read under the same lock shutDownAdapters sets it under, so a listener made
    // after the shutdown is never added to tcpServers.
    core::lang::Guard guard(tcpServersLock);
    late = adaptersShutDown;
    if (late) {
      // Shut down while this bind was under way: the listener goes at once.
      retiredTokens.push_back(token);
    } else {
      tcpServers[server] = token;
    }
  }
  if (late) {
    // Shut down outside the lock, as shutDownAdapters does.
    server->shutDown();
    return 0;
  }
  // The port id is read from the token the layer was given for this bind.
  return token->getPortId();
}

// The shutdown is one-way, since nothing sets adaptersShutDown back. Tokens are only retired, and
// listeners are shut down after the lock is released.
void OperatorSliceContainer::shutDownAdapters() {
  std::vector<core::net::TCPServer*> servers;
  {
    core::lang::Guard guard(tcpServersLock);
    adaptersShutDown = true;
    for (auto& entry : tcpServers) {
      servers.push_back(entry.first);
      retiredTokens.push_back(entry.second);
    }
    tcpServers.clear();
  }
  for (core::net::TCPServer* server : servers) server->shutDown();
}

// Forwards with no check of the shutdown flag.
void OperatorSliceContainer::disconnectAdapter(int sourceId) {
  layer->disconnectAdapter(tcpConnectionPool, sliceUId, sourceId);
}

namespace {

// The pool's connection `sourceId`, null when there is none; the id comes
// from the operator.
core::net::TCPConnection* adapterConnection(TCPConnectionPool* pool, int sourceId) {
  // A negative id never reaches the pool. An unknown id makes the pool throw std::out_of_range,
  // which becomes null, and the write or read below does nothing.
  if (sourceId < 0) return nullptr;
  try {
    return pool->getConnection(sourceId);
  } catch (const std::out_of_range&) {
    return nullptr;
  }
}

}  // namespace

// An unknown source makes the write do nothing; nothing is reported back to the operator.
void OperatorSliceContainer::writeDataAdapter(void* buf, int size, int sourceId) {
  core::net::TCPConnection* connection = adapterConnection(tcpConnectionPool, sourceId);
  if (connection == nullptr) return;
  try {
    // A failed send is thrown as a TCPConnectionIOException* and caught below, so it does not
    // reach the operator.
    connection->sendRaw(buf, size, this);
  } catch (core::net::TCPConnectionIOException*) {
    // The connection reports its failure through onReadWriteError.
    core::lang::CaughtException::message();
  }
}

void OperatorSliceContainer::readDataAdapter(void* buf, int size, int sourceId) {
  // As with writes, an unknown source leaves the operator's buffer untouched.
  core::net::TCPConnection* connection = adapterConnection(tcpConnectionPool, sourceId);
  if (connection == nullptr) return;
  // The operator's buffer: a failed read must not free it.
  connection->readRaw(buf, size, this, true);
}

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus
