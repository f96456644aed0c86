/*
 * Keeps an in-memory log of the events this operator sends downstream, replays it on request, and
 * recovers a slice from checkpoint files while holding back its live events. On the sending side,
 * disseminateEvent appends a copy marked as a replay to each matching SliceLog before the event
 * joins its batches. A downstream acknowledgement hands positions to the log, and a replay request
 * sends every logged copy after them, followed by a ReplayCompleted that carries the count. On the
 * receiving side, processEvent holds back live events for a slice that is recovering or waiting,
 * applies replayed copies, and counts them in replayProgress. Once every upstream slice has
 * delivered its announced count, recoverSliceStep2 hands the held events over and skips those
 * already replayed. The recovery marks, held queues and in-flight counts are shared under
 * incomingEventQueueLock, and the replay bookkeeping under upstreamReplayingSlicesSliceUIdLock.
 */
#include "corvalinthus/layers/LayerLogging.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "ControlMessage.pb.h"
#include "core/lang/Guard.h"
#include "core/lang/RuntimeException.h"
#include "core/lang/ScopeGuard.h"
#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/faulttolerance/CheckpointDirectory.h"
#include "corvalinthus/faulttolerance/CheckpointHandlerFile.h"
#include "corvalinthus/faulttolerance/RecoveryHandlerFile.h"
#include "corvalinthus/faulttolerance/StorageContainer.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/EventHandle.h"
#include "corvalinthus/layers/SliceLog.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"
#include "corvalinthus/utils/BufferBatch.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {

using utils::BufferBatch;
using utils::BufferGC;

namespace {


// Gives the protobuf enum name of a request; every caller uses it only for log lines.
std::string requestName(CheckpointReplayAckMessage::Request request) {
  return CheckpointReplayAckMessage::Request_Name(request);
}

// The logs one sent event was appended to, with the sequence number of its
// copy in each; room for the usual few without an allocation.
class AppendedCopies {
 public:
  // The first kInline entries go into the fixed array and any later ones into the vector; count
  // tracks only the array part.
  void add(LayerLogging::SliceLog* log, int64_t sequence) {
    if (count < kInline) {
      inline_[count++] = std::make_pair(log, sequence);
    } else {
      more.emplace_back(log, sequence);
    }
  }
  // Each log learns that the event is in its batches.
  void joined() {
    // Runs over both stores. It is called from a scope guard in disseminateEvent, so it runs after
    // joinBatches returns or throws.
    for (size_t i = 0; i < count; ++i) inline_[i].first->joined(inline_[i].second);
    for (auto& entry : more) entry.first->joined(entry.second);
  }

 private:
  // Size of the inline array; an event routed to more logs than this spills into the vector.
  static const size_t kInline = 4;
  std::pair<LayerLogging::SliceLog*, int64_t> inline_[kInline];
  size_t count = 0;
  std::vector<std::pair<LayerLogging::SliceLog*, int64_t>> more;
};

}  // namespace

// The key that matches a held live event with its replayed copy. disseminateEvent copies the whole
// header into the copy, so both report the same slice uid, bucket, timestamp and key.
LayerLogging::EventIdentity LayerLogging::identity(BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  return EventIdentity(event->getSliceUId(), event->getBucketId(), event->getTimestamp(), event->getKey());
}

// Both constructors end in readConfiguration, so the configuration, path template and storage
// container exist before any slice is deployed.
LayerLogging::LayerLogging(Node* node, int nodeId, int operatorId)
    : LayerBase(node, nodeId, operatorId), logger(core::util::getLogger("corvalinthus.layers.LayerLogging")) {
  readConfiguration();
}

LayerLogging::LayerLogging(OperatorConfigSource* configSource, ProcessingScheduler* scheduler,
                           DataPacketSender* sender, core::lang::ReadWriteLock* sliceLock, int nodeId, int operatorId)
    : LayerBase(configSource, scheduler, sender, sliceLock, nodeId, operatorId),
      logger(core::util::getLogger("corvalinthus.layers.LayerLogging")) {
  readConfiguration();
}

void LayerLogging::readConfiguration() {
  // A replay waits until each logged live event is in its batches: the
  // local ones deliver it before the add returns.
  localBatchesGatherRuns = false;
  // operatorConfiguration owns the config object from here on; the flags below are read once and
  // do not change later.
  operatorConfiguration.reset(getConfigSource()->getOperatorConfigImpl(getOperatorId()));
  generatorInputChannel = operatorConfiguration->getParameterAsBool("generatorInputChannel", false);
  eventLogging = operatorConfiguration->getParameterAsBool("inMemoryEventLogging", false);
  char* destination = operatorConfiguration->getParameter("checkPointDestination");
  // When no checkPointDestination parameter is set, the base directory is /tmp/checkpoints. The
  // template suffix is always appended, and the result is handed as a char pointer to
  // CheckpointDirectory::form and to both file handlers.
  filepathTemplate = destination != nullptr ? destination : "/tmp/checkpoints";
  filepathTemplate += faulttolerance::CheckpointDirectory::kTemplateSuffix;
  storageContainer.reset(new faulttolerance::StorageContainer(getConfigSource(), getOperatorId()));
}

// Frees every SliceLog, its per-slice map, each router, each pending recovery handler and each set
// of awaited replays. Each held event drops the reference that processEvent took when it queued
// it.
LayerLogging::~LayerLogging() {
  for (auto& byOperator : operatorIdSliceIdLocalSliceUIdEventLogMap) {
    for (auto& bySlice : byOperator.second) {
      for (auto& log : *bySlice.second) delete log.second;
      delete bySlice.second;
    }
  }
  for (auto& router : operatorIdPartitionerContainerEventLogMap) delete router.second;
  for (auto& recovering : sliceUIdsInRecoveryMode) delete recovering.second;
  for (auto& replaying : upstreamReplayingSlicesSliceUId) delete replaying.second;
  for (auto& queue : incomingEventQueue) {
    for (BufferGC* event : *queue.second) utils::BufferGC::unref(event);
    delete queue.second;
  }
}

// Checkpoints ---------------------------------------------------------------

void LayerLogging::deploySlice(int sliceId, int sliceUId, std::shared_ptr<Operator> op) {
  // Throws before anything is marked or claimed, so a refused operator leaves no trace in this
  // layer.
  refuseVectorTimestamps();
  std::string dir;
  std::string problem;
  // When form fails, formed stays false: the slice neither claims a directory nor stands in, and
  // it deploys as fresh.
  const bool formed = faulttolerance::CheckpointDirectory::form(
      &filepathTemplate[0], Directory::getInstance()->getOperatorName(getOperatorId()), sliceId, &dir, &problem);
  // Who holds the directory: the slice uid of its commit record, or of the
  // files an earlier build left.
  int holder = -1;
  bool standsIn = false;
  faulttolerance::CheckpointDirectory::Commit commit;
  if (formed) {
    faulttolerance::CheckpointDirectory::CommitState state =
        faulttolerance::CheckpointDirectory::readCommit(storageContainer.get(), dir, &commit);
    // A readable commit names the holder directly. Without one, an existing directory is searched
    // bucket by bucket, and the first bucket that has a newest file gives the holder from its file
    // name. Example: with four buckets, if bucket 0 has no file and bucket 1's newest names uid 7,
    // the holder is 7 and the loop stops.
    if (state == faulttolerance::CheckpointDirectory::kCommitRead) {
      holder = commit.sliceUId;
    } else if (state == faulttolerance::CheckpointDirectory::kNoCommit && storageContainer->checkIfDirExist(&dir[0])) {
      std::unique_ptr<std::list<std::string>> names(storageContainer->getFilesInDir(&dir[0]));
      for (int i = 0; i < getBucketCount() && holder == -1; ++i) {
        std::string newest = faulttolerance::CheckpointDirectory::newest(*names, i, nullptr);
        if (!newest.empty()) faulttolerance::CheckpointDirectory::fileSliceUId(newest, &holder);
      }
    }
    // The slice stands in when the commit is malformed or names another uid. For instance, uid 12
    // deployed where uid 7 holds the directory waits for a recovery. A holder equal to sliceUId
    // means the directory is already its own.
    standsIn = state == faulttolerance::CheckpointDirectory::kCommitMalformed || (holder != -1 && holder != sliceUId);
  }
  if (standsIn) {
    // Marked before the slice can be reached: no live event finds it
    // processing from a fresh state.
    core::lang::Guard guard(incomingEventQueueLock);
    awaitingRecovery.insert(sliceUId);
    heldBeforeRecovery.insert(sliceUId);
  }
  // When the base deploy throws, both marks are taken back, so the sets keep no uid without a
  // slice.
  try {
    LayerBase::deploySlice(sliceId, sliceUId, std::move(op));
  } catch (...) {
    core::lang::Guard guard(incomingEventQueueLock);
    awaitingRecovery.erase(sliceUId);
    heldBeforeRecovery.erase(sliceUId);
    throw;
  }
  if (standsIn) {
    CORV_LOG_INFO(logger, "Slice w/ sliceUId: " << sliceUId << " takes the place of slice w/ sliceUId: " << holder
                                                << " in " << dir
                                                << " and takes no checkpoint and processes no live event before "
                                                   "its recovery");
  } else if (formed && holder == -1) {
    commit.sliceUId = sliceUId;
    commit.files.clear();
    if (!storageContainer->checkIfDirExist(&dir[0])) storageContainer->createDir(&dir[0]);
    if (!faulttolerance::CheckpointDirectory::writeCommit(storageContainer.get(), dir, commit)) {
      CORV_LOG_ERROR(logger, "Cannot claim checkpoint directory " << dir << " for slice w/ sliceUId: " << sliceUId);
    }
  }
  // Submitted in every case with token -1, which checkpointSlice and the failure reports treat as
  // "no transaction".
  submitCheckpointSliceTask(sliceId, sliceUId, -1);
}

// Reads this operator's timestampType, which defaults to "simple". The method returns quietly
// unless the value is exactly "vector".
void LayerLogging::refuseVectorTimestamps() {
  std::unique_ptr<interface::OperatorConfigImpl> config(getConfigSource()->getOperatorConfigImpl(getOperatorId()));
  if (!config || std::string(config->getParameter("timestampType", const_cast<char*>("simple"))) != "vector") return;
  throw new core::lang::RuntimeException(
      "operator " + Directory::getInstance()->getOperatorName(getOperatorId()) +
      " has timestampType=vector, which logging=1 cannot checkpoint exactly: vector timestamps have no highest "
      "timestamp to name a checkpoint file by and keep one position per upstream replica, while acknowledgements "
      "and replays name one per upstream slice and bucket; use timestampType=simple");
}

// The base removal comes first. Every per-slice mark is then cleared under the lock, while the
// handler and the held queue are only taken out; they are deleted outside the lock.
void LayerLogging::removeSlice(int sliceId, int sliceUId) {
  LayerBase::removeSlice(sliceId, sliceUId);
  // A slice removed while it waits for its recovery (a failed one) takes
  // its held-back events and its recovery with it.
  faulttolerance::RecoveryHandler* handler = nullptr;
  std::deque<BufferGC*>* held = nullptr;
  {
    core::lang::Guard guard(incomingEventQueueLock);
    awaitingRecovery.erase(sliceUId);
    failedRecovery.erase(sliceUId);
    heldBeforeRecovery.erase(sliceUId);
    deliveriesInFlight.erase(sliceUId);
    replayedDuringRecovery.erase(sliceUId);
    auto recovering = sliceUIdsInRecoveryMode.find(sliceUId);
    if (recovering != sliceUIdsInRecoveryMode.end()) {
      handler = recovering->second;
      sliceUIdsInRecoveryMode.erase(recovering);
    }
    auto queue = incomingEventQueue.find(sliceUId);
    if (queue != incomingEventQueue.end()) {
      held = queue->second;
      incomingEventQueue.erase(queue);
    }
  }
  forgetReplays(sliceUId);
  delete handler;
  if (held != nullptr) {
    for (BufferGC* event : *held) utils::BufferGC::unref(event);
    delete held;
  }
}

// After this, replayProgress finds no entry for the slice and returns false, so a late completion
// or replayed event cannot end a recovery.
void LayerLogging::forgetReplays(int sliceUId) {
  core::lang::Guard guard(upstreamReplayingSlicesSliceUIdLock);
  auto waiting = upstreamReplayingSlicesSliceUId.find(sliceUId);
  if (waiting != upstreamReplayingSlicesSliceUId.end()) {
    delete waiting->second;
    upstreamReplayingSlicesSliceUId.erase(waiting);
  }
  replayArrivals.erase(sliceUId);
  replayAnnounced.erase(sliceUId);
}

// Records how many state buckets the upstream operator has (stateAccessBuckets, default 1, never
// below 1), so that addPositions sends one position per upstream bucket. A configured 0 or
// negative count becomes 1.
void LayerLogging::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) {
  LayerBase::registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId, localSliceUId);
  std::unique_ptr<interface::OperatorConfigImpl> config(getConfigSource()->getOperatorConfigImpl(operatorId));
  int buckets = config ? config->getParameterAsInt("stateAccessBuckets", 1) : 1;
  upstreamBucketCounts[operatorId] = std::max(buckets, 1);
}

// Reached for a bucket that has no persisted state. The bucket is reset through the slice, and
// nothing happens if the slice is already gone.
void LayerLogging::restoreFreshBucket(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId,
                                      int bucketIndex) {
  CORV_LOG_INFO(logger, "Skipping updating slice state of slice uid "
                            << sliceUId << " (bucket " << bucketIndex << ") due to no persistent state available.");
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice != nullptr) slice->resetStateBucket(recoveryHandler, bucketIndex);
}

bool LayerLogging::isAwaitingRecovery(int sliceUId) {
  core::lang::Guard guard(incomingEventQueueLock);
  return awaitingRecovery.count(sliceUId) != 0;
}

void LayerLogging::submitCheckpointSliceTask(int sliceId, int sliceUId, int transactionToken) {
  queueCheckpointHandler(sliceUId, new faulttolerance::CheckpointHandlerFile(
                                       this, getOperatorId(), sliceId, sliceUId, getBucketCount(),
                                       &filepathTemplate[0], storageContainer.get(), transactionToken));
}

// For token -1 there is no transaction to answer, so a missing slice is only logged.
void LayerLogging::checkpointSlice(int sliceUId, int transactionToken) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) {
    CORV_LOG_WARN(logger, "No slice w/ sliceUId " << sliceUId << " to checkpoint - TxToken: " << transactionToken);
    if (transactionToken != -1) checkpointFailed(transactionToken, sliceUId);
    return;
  }
  // Only transaction checkpoints are refused here; a -1 request still goes on to submit a handler.
  if (transactionToken != -1 && isAwaitingRecovery(sliceUId)) {
    // Its state is not the slice's yet: nothing to checkpoint.
    CORV_LOG_INFO(logger, "No checkpoint of slice w/ sliceUId: " << sliceUId << " before it has been recovered");
    checkpointFailed(transactionToken, sliceUId);
    return;
  }
  submitCheckpointSliceTask(slice->getSliceId(), sliceUId, transactionToken);
}

// The event log -------------------------------------------------------------

void LayerLogging::registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) {
  LayerBase::registerDownstreamSlice(nodeId, operatorId, sliceId, sliceUId, localSliceUId);
  // The reference inserts a null entry on first use, which is why a throwing constructor must
  // erase it again; the next registration then retries.
  LogRouter*& router = operatorIdPartitionerContainerEventLogMap[operatorId];
  if (router == nullptr) {
    try {
      router = new LogRouter(getConfigSource(), operatorId);
    } catch (...) {
      operatorIdPartitionerContainerEventLogMap.erase(operatorId);
      throw;
    }
  }
  // The LocalSliceLogs for this downstream slice id is pushed into the router's list for that id,
  // so getPartition later yields it for events routed there.
  std::list<LocalSliceLogs*>* items = router->getContainerSliceId(sliceId);
  LocalSliceLogs*& logs = operatorIdSliceIdLocalSliceUIdEventLogMap[operatorId][sliceId];
  if (logs == nullptr) {
    logs = new LocalSliceLogs();
    items->push_back(logs);
    // Events the partitioner sends to every slice are logged for every
    // downstream slice, as they are sent to every one.
    router->updateContainersForAllSlices();
  }
  // One SliceLog per local slice uid; registering the same uid again keeps the existing log and
  // its contents.
  SliceLog*& log = (*logs)[localSliceUId];
  if (log == nullptr) log = new SliceLog(operatorId, sliceId, localSliceUId);
}

// Returns null when any of the three levels (operator, slice id, local uid) is missing.
LayerLogging::SliceLog* LayerLogging::findLog(int downstreamOperatorId, int downstreamSliceId, int localSliceUId) {
  auto byOperator = operatorIdSliceIdLocalSliceUIdEventLogMap.find(downstreamOperatorId);
  if (byOperator == operatorIdSliceIdLocalSliceUIdEventLogMap.end()) return nullptr;
  auto bySlice = byOperator->second.find(downstreamSliceId);
  if (bySlice == byOperator->second.end()) return nullptr;
  auto log = bySlice->second->find(localSliceUId);
  return log == bySlice->second->end() ? nullptr : log->second;
}

void LayerLogging::disseminateEvent(BufferGC* bufferGC) {
  // Without in-memory logging, or with no downstream operator registered, events go straight to
  // the batches and nothing is logged.
  if (!eventLogging || operatorIdPartitionerContainerEventLogMap.empty()) {
    joinBatches(bufferGC);
    return;
  }
  Event* event = bufferGC->castAs<Event>();
  // The copy is a new handle over the same payload. This method holds one reference on it, and the
  // guard drops that reference on every exit.
  BufferGC* copyHandle = EventHandle::forwardingEvent(event->getBufferGCPayload(), event->getBufferGCPayload()->getSize());
  copyHandle->incReferenceCounter();
  auto release = core::lang::makeScopeGuard([copyHandle] { utils::BufferGC::unref(copyHandle); });
  Event* copy = copyHandle->castAs<Event>();
  // Every header field is copied (the header is plain bytes); only the
  // replay flag differs.
  std::memcpy(copy->getMetadata(), event->getMetadata(), EventMetadata::kSize);
  copy->setReplay(true);
  // Logged first, so that a slice whose queue a recovery drops after the
  // event reached it gets the copy replayed; and marked as joining until
  // the event is in its batches, so that a replay meanwhile waits for it.
  AppendedCopies appended;
  auto joined = core::lang::makeScopeGuard([&appended] { appended.joined(); });
  for (auto& entry : operatorIdPartitionerContainerEventLogMap) {
    // getPartition names the downstream slices the copy is routed to. Within each, the log is
    // chosen by the sender's slice uid; a slice id without a log for that uid is skipped.
    for (LocalSliceLogs* logs : *entry.second->getPartition(copyHandle)) {
      auto found = logs->find(copy->getSliceUId());
      if (found == logs->end()) continue;
      SliceLog* log = found->second;
      // append returns the copy's sequence number in that log. joined() later reports it back, and
      // replayLog waits on it through joinedBefore.
      appended.add(log, log->append(copyHandle));
      CORV_LOG_TRACE(logger, "LOGGED    TS: " << copy->getTimestamp() << " for operator "
                                            << Directory::getInstance()->getOperatorName(entry.first)
                                            << " sliceId: " << log->getDownstreamSliceId()
                                            << " and localSliceUId: " << log->getLocalSliceUId());
    }
  }
  joinBatches(bufferGC);
}

// Only the base dissemination, used where no copy is logged.
void LayerLogging::joinBatches(BufferGC* bufferGC) { LayerBase::disseminateEvent(bufferGC); }

// The live delivery step. processEvent calls it while the slice's in-flight count is raised.
void LayerLogging::handOver(base::OperatorSliceContainer* slice, BufferGC* bufferGC) { slice->process(bufferGC); }

// Spins with a yield and has no timeout: it returns only once done() is true.
void LayerLogging::waitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

// Timestamps sent upstream --------------------------------------------------

void LayerLogging::addPositions(StateTimestamp* stateTimestamp, Positions* positions) {
  // A null timestamp adds nothing. Otherwise every upstream operator, slice and bucket gets an
  // entry starting at 0, raised to the largest value seen. Example: local buckets reporting 5 and
  // 9 for operator 3, slice 1, bucket 0 leave 9.
  if (stateTimestamp == nullptr) return;
  for (auto& node : getUpstreamSlices()) {
    for (auto& op : node.second) {
      auto buckets = upstreamBucketCounts.find(op.first);
      const int bucketCount = buckets != upstreamBucketCounts.end() ? buckets->second : 1;
      for (auto& upstreamSlice : op.second) {
        for (int b = 0; b < bucketCount; ++b) {
          auto inserted = (*positions)[op.first][upstreamSlice.first].emplace(b, 0);
          int64_t value = stateTimestamp->getTimestampMax(op.first, upstreamSlice.first, b);
          inserted.first->second = std::max(inserted.first->second, value);
        }
      }
    }
  }
}

// Folds the state timestamps of all local buckets into one position per upstream slice and bucket;
// the result is empty when the slice is gone.
LayerLogging::Positions LayerLogging::currentPositions(int sliceUId) {
  Positions positions;
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) return positions;
  for (int i = 0; i < getBucketCount(); ++i) addPositions(slice->getStateTimestamp(i), &positions);
  return positions;
}

std::map<int, std::map<int, int64_t>>* LayerLogging::getGlobalMaxTimestampVector(int sliceUId) {
  std::unique_ptr<std::map<int, std::map<int, int64_t>>> vector(new std::map<int, std::map<int, int64_t>>());
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  for (auto& node : getUpstreamSlices()) {
    for (auto& op : node.second) {
      for (auto& upstreamSlice : op.second) {
        // The entry is created before the slice check, so every upstream slice appears, at 0 when
        // there is no slice. Only upstream bucket 0 is read, and the caller owns the returned map.
        int64_t& best = (*vector)[op.first][upstreamSlice.first];
        if (slice == nullptr) continue;
        for (int i = 0; i < getBucketCount(); ++i) {
          StateTimestamp* timestamp = slice->getStateTimestamp(i);
          if (timestamp == nullptr) continue;
          int64_t value = timestamp->getTimestampMax(op.first, upstreamSlice.first, 0);
          CORV_LOG_TRACE(logger, " - " << Directory::getInstance()->getOperatorName(op.first) << "/"
                                       << upstreamSlice.first << " - TS: " << value);
          best = std::max(best, value);
        }
      }
    }
  }
  return vector.release();
}

int64_t LayerLogging::getGlobalMaxTimestamp(int sliceUId) {
  // The largest getMaxTimestamp over this slice's buckets. It is 0 when the slice is gone or no
  // bucket has a timestamp.
  int64_t best = 0;
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) return best;
  for (int i = 0; i < getBucketCount(); ++i) {
    StateTimestamp* timestamp = slice->getStateTimestamp(i);
    if (timestamp != nullptr) best = std::max(best, timestamp->getMaxTimestamp());
  }
  return best;
}

// Acknowledgements and replay requests --------------------------------------

void LayerLogging::notifyUpstreamSlicesAboutAckOrReplay(MessageType messageType, int sliceUId) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) return;
  // An acknowledgement only prunes the generator adapter here; the positions go out below in
  // either case.
  if (messageType == ACKNOWLEDGE) {
    if (generatorInputChannel) slice->onPruneAdapter(getGlobalMaxTimestamp(sliceUId));
  } else {
    if (generatorInputChannel) slice->onReplayAdapter(getGlobalMaxTimestamp(sliceUId));
    // Every upstream slice uid must complete its replay before the recovery goes on. The new set
    // replaces the old one under the lock, and that step also clears the counts from any earlier
    // attempt.
    std::set<int>* replaying = new std::set<int>();
    for (auto& node : getUpstreamSlices()) {
      for (auto& op : node.second) {
        for (auto& upstreamSlice : op.second) {
          for (auto& uid : upstreamSlice.second) replaying->insert(uid.first);
        }
      }
    }
    {
      core::lang::Guard guard(upstreamReplayingSlicesSliceUIdLock);
      std::set<int>*& stored = upstreamReplayingSlicesSliceUId[sliceUId];
      std::swap(stored, replaying);
      replayArrivals.erase(sliceUId);
      replayAnnounced.erase(sliceUId);
    }
    // After the swap this is the previous set, or null; it is deleted outside the lock.
    delete replaying;
  }
  sendAckOrReplay(messageType, sliceUId, currentPositions(sliceUId));
}

void LayerLogging::acknowledgeCheckpoint(int sliceUId, const Positions& positions, int64_t maxTimestamp) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) return;
  // Checked again right before the acknowledgement leaves: the node may
  // have been stopped since the checkpoint was committed.
  if (isNodeFenced()) {
    CORV_LOG_WARN(logger, "No acknowledgement of the checkpoint of slice w/ sliceUId: "
                              << sliceUId << ": this node may have been dropped by the cluster");
    return;
  }
  // The generator adapter is pruned to the checkpoint's timestamp only when the node is not
  // fenced, in the same order as the message.
  if (generatorInputChannel) slice->onPruneAdapter(maxTimestamp);
  sendAckOrReplay(ACKNOWLEDGE, sliceUId, positions);
}

void LayerLogging::sendAckOrReplay(MessageType messageType, int sliceUId, const Positions& positions) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) return;
  LayerSliceControlMessage message;
  // The outer header's ids are zero; the sender is named only inside the
  // CheckpointReplayAckMessage.
  message.set_nodeid(0);
  message.set_operatorid(0);
  message.set_sliceid(0);
  message.set_sliceuid(0);
  message.set_type(LayerSliceControlMessage::CheckpointReplayAckMessage);
  CheckpointReplayAckMessage* ack = message.mutable_checkpointreplayackmessage();
  ack->set_nodeid(getNodeId());
  ack->set_operatorid(getOperatorId());
  ack->set_sliceid(slice->getSliceId());
  ack->set_sliceuid(sliceUId);
  for (auto& op : positions) {
    for (auto& upstreamSlice : op.second) {
      for (auto& bucket : upstreamSlice.second) {
        CheckpointReplayAckMessage::TimestampTriple* triple = ack->add_tsvector();
        triple->set_operatorid(op.first);
        triple->set_sliceid(upstreamSlice.first);
        // Negative positions are sent as 0. Example: an upstream slice this slice has never heard
        // from goes out as 0 rather than -1.
        triple->set_timestamp(std::max<int64_t>(bucket.second, 0));
        triple->set_bucketid(bucket.first);
        CORV_LOG_TRACE(logger, " - " << Directory::getInstance()->getOperatorName(op.first) << "/"
                                     << upstreamSlice.first << "/" << bucket.first << " - TS: " << bucket.second);
      }
    }
  }
  ack->set_request(messageType == ACKNOWLEDGE ? CheckpointReplayAckMessage::CheckpointAck
                                              : CheckpointReplayAckMessage::ReplayRequest);
  const std::string request = requestName(ack->request());
  // The same message goes to every upstream slice uid, each one of a replica set included.
  for (auto& node : getUpstreamSlices()) {
    for (auto& op : node.second) {
      for (auto& upstreamSlice : op.second) {
        for (auto& uid : upstreamSlice.second) {
          CORV_LOG_DEBUG(logger, "Sending " << request << " to "
                                            << Directory::getInstance()->formatTuple(node.first, op.first,
                                                                                     upstreamSlice.first, uid.first));
          sendLayerSliceControl(node.first, op.first, upstreamSlice.first, uid.first, &message);
        }
      }
    }
  }
}

void LayerLogging::notifyDownstreamSlicesAboutReplayCompleted(int sliceUId, int nodeIdDest, int operatorIdDest,
                                                              int sliceIdDest, int sliceUIdDest,
                                                              int64_t replayedEvents) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  LayerSliceControlMessage message;
  message.set_nodeid(nodeIdDest);
  message.set_operatorid(operatorIdDest);
  message.set_sliceid(sliceIdDest);
  message.set_sliceuid(sliceUIdDest);
  message.set_type(LayerSliceControlMessage::CheckpointReplayAckMessage);
  CheckpointReplayAckMessage* done = message.mutable_checkpointreplayackmessage();
  done->set_nodeid(getNodeId());
  done->set_operatorid(getOperatorId());
  // The slice id falls back to 0 when the slice has been removed, but the completion is still sent
  // so the requester's wait can end.
  done->set_sliceid(slice != nullptr ? slice->getSliceId() : 0);
  done->set_sliceuid(sliceUId);
  done->set_request(CheckpointReplayAckMessage::ReplayCompleted);
  // The receiver counts replayed events against this number before it treats the replay as
  // finished.
  done->set_replayedevents(replayedEvents);
  CORV_LOG_DEBUG(logger, "Sending " << requestName(done->request()) << " to "
                                    << Directory::getInstance()->formatTuple(nodeIdDest, operatorIdDest, sliceIdDest,
                                                                             sliceUIdDest));
  sendLayerSliceControl(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, &message);
}

void LayerLogging::layerSliceControl(int sliceUId, LayerSliceControlMessage* layerSliceControlMessage) {
  if (layerSliceControlMessage != nullptr &&
      layerSliceControlMessage->type() == LayerSliceControlMessage::QueueTimestampControlMessage &&
      layerSliceControlMessage->has_queuetimestampcontrolmessage() &&
      layerSliceControlMessage->queuetimestampcontrolmessage().type() ==
          QueueTimestampControlMessage::RequestMessage) {
    // A synchronisation's source asks for the queue timestamps: the events
    // this slice held are in its queue before they are read, so that the
    // source's state covers everything before them.
    stopHoldingForSynchronisation(sliceUId);
  }
  LayerBase::layerSliceControl(sliceUId, layerSliceControlMessage);
  // Only checkpoint, replay and acknowledgement messages are handled further here.
  if (layerSliceControlMessage == nullptr ||
      layerSliceControlMessage->type() != LayerSliceControlMessage::CheckpointReplayAckMessage ||
      !layerSliceControlMessage->has_checkpointreplayackmessage()) {
    return;
  }
  checkpointReplayAck(sliceUId, layerSliceControlMessage->mutable_checkpointreplayackmessage());
}

void LayerLogging::checkpointReplayAck(int sliceUId, CheckpointReplayAckMessage* message) {
  const int senderNodeId = message->nodeid();
  const int senderOperatorId = message->operatorid();
  const int senderSliceId = message->sliceid();
  const int senderSliceUId = message->sliceuid();
  CORV_LOG_DEBUG(logger, "Received " << requestName(message->request()) << " from "
                                     << Directory::getInstance()->formatTuple(senderNodeId, senderOperatorId,
                                                                              senderSliceId, senderSliceUId));
  if (message->request() == CheckpointReplayAckMessage::ReplayCompleted) {
    // A completion that arrives outside a recovery (a late one, or one for a removed slice) is
    // dropped.
    if (!isRecovering(sliceUId)) return;
    if (replayProgress(sliceUId, senderSliceUId, true, message->replayedevents())) recoverSliceStep2(sliceUId);
    return;
  }

  int64_t replayed = 0;
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice != nullptr) {
    // This slice's positions in the sender's state, per bucket of this
    // slice (a triple without a bucket covers every bucket).
    std::map<int, int64_t> positions;
    // Only triples naming this operator and this slice count. emplace keeps the first triple per
    // bucket, so a repeated bucket is ignored.
    for (const CheckpointReplayAckMessage::TimestampTriple& triple : message->tsvector()) {
      if (triple.operatorid() != getOperatorId() || triple.sliceid() != slice->getSliceId()) continue;
      const int bucket = triple.has_bucketid() ? triple.bucketid() : SliceLog::kEveryBucket;
      positions.emplace(bucket, triple.timestamp());
    }
    // The log is keyed by the sender as downstream operator and slice, and by this slice's uid as
    // the local uid.
    SliceLog* log = findLog(senderOperatorId, senderSliceId, sliceUId);
    if (!positions.empty() && log != nullptr) {
      if (message->request() == CheckpointReplayAckMessage::CheckpointAck) {
        log->acknowledge(positions);
      } else if (message->request() == CheckpointReplayAckMessage::ReplayRequest) {
        replayed = replayLog(senderNodeId, senderOperatorId, senderSliceId, senderSliceUId, log, positions);
      }
    }
  }
  // Every replay request is answered with a completion, even one with 0 events when there was no
  // slice, log or position, because the requester waits for each upstream uid's completion.
  if (message->request() == CheckpointReplayAckMessage::ReplayRequest) {
    notifyDownstreamSlicesAboutReplayCompleted(sliceUId, senderNodeId, senderOperatorId, senderSliceId,
                                               senderSliceUId, replayed);
  }
}

bool LayerLogging::replayProgress(int sliceUId, int upstreamSliceUId, bool completion, int64_t announced) {
  // Returns true exactly once per replay: the call that empties the waiting set also deletes it,
  // so any later call finds no entry.
  core::lang::Guard guard(upstreamReplayingSlicesSliceUIdLock);
  auto waiting = upstreamReplayingSlicesSliceUId.find(sliceUId);
  if (waiting == upstreamReplayingSlicesSliceUId.end()) return false;
  std::map<int, int64_t>& expected = replayAnnounced[sliceUId];
  int64_t& arrived = replayArrivals[sliceUId][upstreamSliceUId];
  if (completion) {
    expected[upstreamSliceUId] = announced;
  } else {
    ++arrived;
  }
  // The events may come after the completion (another connection, or a
  // reading thread that went on): the replay ends with the last of them.
  auto total = expected.find(upstreamSliceUId);
  // An upstream slice is done once its arrivals reach the announced count. Example: announced 3
  // after 2 arrivals still waits, and the third arrival ends it. An announcement of 0 ends it with
  // the completion alone.
  if (total != expected.end() && arrived >= total->second) waiting->second->erase(upstreamSliceUId);
  if (!waiting->second->empty()) return false;
  delete waiting->second;
  upstreamReplayingSlicesSliceUId.erase(waiting);
  return true;
}

// The first argument is ignored, and one timestamp is used for every bucket; the replayed count is
// dropped.
void LayerLogging::replayLog(int, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                             SliceLog* eventLog, int64_t timestamp) {
  replayLog(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, eventLog,
            std::map<int, int64_t>{{SliceLog::kEveryBucket, timestamp}});
}

int64_t LayerLogging::replayLog(int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                                SliceLog* eventLog, const std::map<int, int64_t>& positions) {
  auto* router = getDownstreamBatches(operatorIdDest);
  // An unknown downstream operator or an out-of-range slice id replays nothing and returns 0.
  if (router == nullptr || sliceIdDest < 0 || sliceIdDest >= router->getSliceIdCount()) return 0;
  BufferBatch* target = nullptr;
  // The target is the batch on the destination node that serves the destination uid; if several
  // do, the last one found wins.
  for (BufferBatch* batch : *router->getContainerSliceId(sliceIdDest)) {
    if (batch->getNodeId() != nodeIdDest) continue;
    std::map<int, std::set<int>*>* uids = batch->getSliceUIdLocalSliceUIdSetMap();
    if (uids->find(sliceUIdDest) != uids->end()) target = batch;
  }
  if (target == nullptr) return 0;
  const std::string destination =
      Directory::getInstance()->formatTuple(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest);
  std::vector<BufferGC*> copies;
  int64_t logged = 0;
  {
    core::lang::Guard guard(*eventLog->getLock());
    // The count taken under the lock bounds the wait below to events that were already in the log
    // when the copies were taken.
    logged = eventLog->appendedCount();
    for (BufferGC* copy : *eventLog->getEventQueue()) {
      if (!SliceLog::after(positions, copy)) continue;
      // Each taken copy gets its own reference, so it outlives any removal from the log after the
      // lock is released; the guard below drops these references again.
      copy->incReferenceCounter();
      copies.push_back(copy);
    }
  }
  auto release = core::lang::makeScopeGuard([&copies] {
    for (BufferGC* copy : copies) utils::BufferGC::unref(copy);
  });
  // An event logged but not yet in its batches would reach the slice after
  // its copy, and after the completion that ends the slice's recovery.
  waitUntil([eventLog, logged] { return eventLog->joinedBefore(logged); });
  for (BufferGC* copy : copies) {
    CORV_LOG_TRACE(logger, "REPLAYING TS: " << copy->castAs<Event>()->getTimestamp() << " for " << destination);
    target->addEvent(copy);
  }
  // Whatever waits in the batch leaves now, ahead of the completion.
  target->flush();
  // This number becomes the replayedEvents of the completion the caller sends, so it must equal
  // the copies added.
  return static_cast<int64_t>(copies.size());
}

// Recovery ------------------------------------------------------------------

bool LayerLogging::isRecovering(int sliceUId) {
  core::lang::Guard guard(incomingEventQueueLock);
  return sliceUIdsInRecoveryMode.count(sliceUId) != 0;
}

bool LayerLogging::isHoldingLiveEvents(int sliceUId) {
  core::lang::Guard guard(incomingEventQueueLock);
  return sliceUIdsInRecoveryMode.count(sliceUId) != 0 || heldBeforeRecovery.count(sliceUId) != 0;
}

void LayerLogging::recoverSlice(int sliceUId, int transactionToken) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) {
    CORV_LOG_WARN(logger, "No slice w/ sliceUId " << sliceUId << " to recover - TxToken: " << transactionToken);
    // A missing slice is reported as a failure of the transaction; no recovery mode is entered.
    sliceRecoveryFailed(transactionToken, sliceUId, "no such slice");
    return;
  }
  if (!slice->hasQueueDiscard()) {
    // Its queued events would be applied to the restored state and come
    // again with the replay. Nothing is touched: the lost slice's files and
    // the upstream logs stay whole.
    CORV_LOG_WARN(logger, "No recovery of slice w/ sliceUId: " << sliceUId << " - its layer type cannot drop the "
                                                                 "events it has queued");
    sliceRecoveryFailed(transactionToken, sliceUId,
                        "the layer type of operator " + Directory::getInstance()->getOperatorName(getOperatorId()) +
                            " cannot drop the events it has queued, so its recovery cannot give exact counts");
    return;
  }
  // Created before the lock is taken; it is stored under the lock and replaces any handler from an
  // earlier attempt.
  faulttolerance::RecoveryHandlerFile* handler = new faulttolerance::RecoveryHandlerFile(
      this, transactionToken, getOperatorId(), slice->getSliceId(), sliceUId, getBucketCount(), &filepathTemplate[0],
      storageContainer.get());
  faulttolerance::RecoveryHandler* previous = nullptr;
  std::atomic<int>* delivering = nullptr;
  {
    core::lang::Guard guard(incomingEventQueueLock);
    CORV_LOG_INFO(logger, "Entering recovery mode for slice w/ sliceUId: " << sliceUId);
    faulttolerance::RecoveryHandler*& stored = sliceUIdsInRecoveryMode[sliceUId];
    previous = stored;
    stored = handler;
    // What a slice that waited for its recovery held stays held.
    heldEvents(sliceUId);
    heldBeforeRecovery.erase(sliceUId);
    replayedDuringRecovery.erase(sliceUId);
    failedRecovery.erase(sliceUId);
    // The slice's in-flight counter. processEvent raises it under the same lock before each live
    // delivery.
    delivering = &deliveriesInFlight[sliceUId].count;
  }
  // A slice asked to recover again while it still recovers starts over.
  delete previous;
  // Live events held back from here on; those the slice has already queued
  // (wherever its layer type keeps them) would be applied to the restored
  // state and come again with the replay. So would one that found the
  // slice not recovering just before and is still on its way into it.
  waitUntil([delivering] { return delivering->load(std::memory_order_acquire) == 0; });
  int dropped = slice->discardQueuedEvents();
  if (dropped > 0) {
    CORV_LOG_INFO(logger, "Dropped " << dropped << " queued events of slice w/ sliceUId: " << sliceUId
                                     << " before restoring its state");
  }

  handler->executeRecovery();
  // An empty failure string means the restore succeeded.
  if (!handler->failure().empty()) {
    // Waiting before the answer goes out: a retry it prompts finds the
    // slice waiting.
    const std::string failure = handler->failure();
    keepWaitingAfterFailure(sliceUId);
    sliceRecoveryFailed(transactionToken, sliceUId, failure);
    return;
  }
  notifyUpstreamSlicesAboutAckOrReplay(REPLAYREQUEST, sliceUId);
  // With no upstream slices no completion will come, so the empty waiting set is removed and the
  // held events are handed over at once.
  if (getUpstreamSlices().empty()) {
    {
      core::lang::Guard guard(upstreamReplayingSlicesSliceUIdLock);
      auto waiting = upstreamReplayingSlicesSliceUId.find(sliceUId);
      if (waiting != upstreamReplayingSlicesSliceUId.end()) {
        delete waiting->second;
        upstreamReplayingSlicesSliceUId.erase(waiting);
      }
    }
    recoverSliceStep2(sliceUId);
  }
}

void LayerLogging::keepWaitingAfterFailure(int sliceUId) {
  // Nothing was restored, and what the slice had queued is gone: its state
  // is not the lost slice's, nor its own any more. It stays in recovery
  // mode, holding its live events, until a recovery succeeds or the slice
  // is removed; no replay is asked for, and one of an earlier attempt
  // still under way ends nothing.
  {
    // awaitingRecovery makes checkpointSlice refuse transaction checkpoints, and failedRecovery
    // makes processEvent drop replayed events.
    core::lang::Guard guard(incomingEventQueueLock);
    awaitingRecovery.insert(sliceUId);
    failedRecovery.insert(sliceUId);
  }
  forgetReplays(sliceUId);
  CORV_LOG_WARN(logger, "Slice w/ sliceUId: " << sliceUId << " keeps waiting for its recovery: it processes, "
                                                 "checkpoints and acknowledges nothing until it is recovered or removed");
}

// Creates the queue on first use. Every caller holds incomingEventQueueLock.
std::deque<BufferGC*>* LayerLogging::heldEvents(int sliceUId) {
  std::deque<BufferGC*>*& queue = incomingEventQueue[sliceUId];
  if (queue == nullptr) queue = new std::deque<BufferGC*>();
  return queue;
}

// Skips each held live event whose identity matches a copy applied during the recovery, using up
// one match per skip. Example: with two matching copies and three held equal events, two are
// released and the third is returned. The caller takes over the queue's reference.
BufferGC* LayerLogging::nextHeldEvent(int sliceUId) {
  std::deque<BufferGC*>* queue = heldEvents(sliceUId);
  std::multiset<EventIdentity>& replayed = replayedDuringRecovery[sliceUId];
  while (!queue->empty()) {
    BufferGC* event = queue->front();
    queue->pop_front();
    auto copy = replayed.find(identity(event));
    if (copy == replayed.end()) return event;
    replayed.erase(copy);
    utils::BufferGC::unref(event);
  }
  return nullptr;
}

faulttolerance::RecoveryHandler* LayerLogging::leaveRecoveryMode(int sliceUId) {
  CORV_LOG_INFO(logger, "Leaving recovery mode for slice w/ sliceUId: " << sliceUId);
  // The caller holds incomingEventQueueLock; the handler is returned for the caller to delete
  // outside it.
  replayedDuringRecovery.erase(sliceUId);
  awaitingRecovery.erase(sliceUId);
  failedRecovery.erase(sliceUId);
  faulttolerance::RecoveryHandler* handler = nullptr;
  auto recovering = sliceUIdsInRecoveryMode.find(sliceUId);
  if (recovering != sliceUIdsInRecoveryMode.end()) {
    handler = recovering->second;
    sliceUIdsInRecoveryMode.erase(recovering);
  }
  return handler;
}

// Takes one event at a time under the lock and processes it outside the lock, dropping the
// reference it held. When the slice is gone, the events are still taken and released.
faulttolerance::RecoveryHandler* LayerLogging::handOverHeldEvents(int sliceUId, bool endRecovery) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  faulttolerance::RecoveryHandler* handler = nullptr;
  for (;;) {
    BufferGC* event = nullptr;
    {
      // The last held event and the end of the hold under one hold of the
      // lock: no live event is held back after the queue is found empty.
      core::lang::Guard guard(incomingEventQueueLock);
      // A recovery that began meanwhile keeps what is left.
      if (!endRecovery && heldBeforeRecovery.count(sliceUId) == 0) break;
      event = nextHeldEvent(sliceUId);
      if (event == nullptr) {
        if (endRecovery) {
          handler = leaveRecoveryMode(sliceUId);
        } else {
          heldBeforeRecovery.erase(sliceUId);
        }
        break;
      }
    }
    auto release = core::lang::makeScopeGuard([event] { utils::BufferGC::unref(event); });
    if (slice != nullptr) slice->process(event);
  }
  // Processing is triggered even when nothing was held, so events the slice queued meanwhile are
  // not left waiting.
  if (slice != nullptr) slice->triggerProcessing();
  return handler;
}

void LayerLogging::recoverSliceStep2(int sliceUId) {
  CORV_LOG_INFO(logger, "Starting processing events buffered due to replaying events from upstream log for slice "
                        "w/ sliceUId: "
                            << sliceUId);
  // Deletes the recovery handler that leaving recovery mode returned; it is null when the slice
  // was no longer in recovery mode.
  delete handOverHeldEvents(sliceUId, true);
}

void LayerLogging::stopHoldingForSynchronisation(int sliceUId) {
  {
    core::lang::Guard guard(incomingEventQueueLock);
    // Returns unless the slice was held while waiting for a recovery, so a recovering slice keeps
    // its held events.
    if (heldBeforeRecovery.count(sliceUId) == 0) return;
  }
  CORV_LOG_INFO(logger, "Slice w/ sliceUId: " << sliceUId
                                              << " is synchronised from another slice: it processes its live events");
  handOverHeldEvents(sliceUId, false);
}

void LayerLogging::checkpointFailed(int transactionToken, int sliceUId) {
  Node* node = getNode();
  // Without a node the failure is only dropped; nothing is reported.
  if (node == nullptr) return;
  std::string text = "Checkpointing of slice w/ sliceUId: " + std::to_string(sliceUId) +
                     " has failed on node: " + Directory::getInstance()->formatNodeId(getNodeId());
  node->actionCompletedRPC(ActionCompletedMessage_Result_FAILED, transactionToken, &text[0]);
}

void LayerLogging::sliceRecoveryFailed(int transactionToken, int sliceUId, const std::string& why) {
  Node* node = getNode();
  if (node == nullptr) return;
  std::string text = "Slice state recovery slice w/ sliceUId: " + std::to_string(sliceUId) +
                     " has failed on node: " + Directory::getInstance()->formatNodeId(getNodeId()) + ": " + why;
  node->actionCompletedRPC(ActionCompletedMessage_Result_FAILED, transactionToken, &text[0]);
}

void LayerLogging::stateSyncCompleted(int transactionToken, int sliceUId) {
  {
    core::lang::Guard guard(incomingEventQueueLock);
    // The slice now holds a state of its own, so transaction checkpoints are accepted again.
    awaitingRecovery.erase(sliceUId);
  }
  // Without the queue-timestamp exchange this is the first the slice hears
  // of the synchronisation; what it held now meets the state it got.
  stopHoldingForSynchronisation(sliceUId);
  LayerBase::stateSyncCompleted(transactionToken, sliceUId);
}

void LayerLogging::sliceRecoveryCompleted(int transactionToken, int sliceUId) {
  reportSliceCompleted("Slice state recovery slice w/ sliceUId: ", sliceUId, transactionToken);
}

// Delivery of received events -----------------------------------------------

void LayerLogging::processEvent(BufferGC* bufferGC) { processEvent(bufferGC, targetSlices(bufferGC)); }

void LayerLogging::processEvent(BufferGC* bufferGC, int sliceId) {
  processEvent(bufferGC, targetSlices(bufferGC, sliceId));
}

void LayerLogging::processEventRun(BufferGC* const* handles, int count,
                                   std::list<base::OperatorSliceContainer*>* containers) {
  // Each handle is delivered in turn to the same containers.
  for (int i = 0; i < count; ++i) processEvent(handles[i], containers);
}

void LayerLogging::processEvent(BufferGC* bufferGC, std::list<base::OperatorSliceContainer*>* containers) {
  if (containers == nullptr) return;
  // Decides the path per slice. A live event for a recovering or waiting slice is queued. A
  // replayed event for a failed recovery is dropped. A replayed event during a recovery is applied
  // and counted. Any other live event is delivered with the in-flight count raised. A replayed
  // event for a slice not recovering is dropped.
  const bool replayed = bufferGC->castAs<Event>()->isReplay();
  for (base::OperatorSliceContainer* slice : *containers) {
    const int sliceUId = slice->getSliceUId();
    bool recovering = false;
    std::atomic<int>* delivering = nullptr;
    {
      core::lang::Guard guard(incomingEventQueueLock);
      recovering = sliceUIdsInRecoveryMode.count(sliceUId) != 0;
      if (!replayed && (recovering || heldBeforeRecovery.count(sliceUId) != 0)) {
        // The queue holds its own reference, released when the event is handed over or the slice
        // is removed.
        bufferGC->incReferenceCounter();
        heldEvents(sliceUId)->push_back(bufferGC);
        continue;
      }
      // A replay for an earlier attempt: nothing is applied before a
      // recovery has restored the state it follows.
      if (recovering && failedRecovery.count(sliceUId) != 0) continue;
      if (recovering) {
        // Recorded under the lock, before the event is applied, so nextHeldEvent can drop the live
        // twin held for this slice.
        replayedDuringRecovery[sliceUId].insert(identity(bufferGC));
      } else if (!replayed) {
        // Counted with the check: a recovery that starts now waits until
        // the event is in the slice, before it drops the slice's queue.
        delivering = &deliveriesInFlight[sliceUId].count;
        delivering->fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (delivering != nullptr) {
      auto delivered = core::lang::makeScopeGuard([delivering] { delivering->fetch_sub(1, std::memory_order_release); });
      handOver(slice, bufferGC);
      continue;
    }
    // A replayed event for a slice that is not recovering comes too late.
    if (!recovering) continue;
    slice->process(bufferGC);
    // Counted against the sending upstream slice, whose uid the copy's header carries; the arrival
    // that completes the last awaited upstream slice starts the hand-over.
    if (replayProgress(sliceUId, bufferGC->castAs<Event>()->getSliceUId(), false, 0)) recoverSliceStep2(sliceUId);
  }
}

}  // namespace layers
}  // namespace corvalinthus
