/*
 * Sorts incoming events into fixed-length epochs, one queue per upstream replica, and lets the
 * stage slices agree through a leader on which replicas' queues each epoch processes.
 * process(bufferGC) puts an event in the first pending epoch whose boundary is at or above its
 * timestamp. When a replica's events reach a new queue, it sends the leader (the lowest stage
 * slice uid) a Notify for each epoch that replica has passed. The leader tallies these in voteBook
 * and sends every stage slice a Commit naming the accepted upstream slice uids, and a Commit marks
 * the matching epoch ready. process() drains the front ready epoch's accepted queues, then retires
 * the epoch and raises lastFinishedEpochBoundary. The sequencer, channel timestamps, counters,
 * leader uid and resend flag are guarded by eventEpochSequencerLock, and notifications collected
 * under it are sent after it is released.
 */
#include "corvalinthus/layers/virtualsynchronydelayagree/OperatorSliceContainer.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "ControlMessage.pb.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/RuntimeException.h"
#include "core/util/Logging.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/virtualsynchrony/Epochs.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/base/ProcessingPass.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagree {

namespace {

using virtualsynchrony::Epochs;

// Above this the epoch arithmetic (boundaries up to two lengths beyond an
// event's timestamp) could leave int64.
const int64_t kMaxEpochLength = int64_t(1) << 60;

// Runs during static initialization, so the factory can build this container for the
// VIRTUALSYNCHRONYDELAYAGREE layer type before any layer asks for one.
const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(VIRTUALSYNCHRONYDELAYAGREE);

}  // namespace

// Starts as its own and only stage slice and as leader: stageSlicesCount is 1 and leaderSliceUId
// is its own uid until registerStageSlice adds peers. lastFinishedEpochBoundary starts at the
// int64 minimum, so no timestamp counts as finished before the first epoch retires.
OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : EpochSliceCallbacks(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl),
      stageSlicesCount(1),
      leaderSliceUId(sliceUId),
      voteBook(sliceUId, &logger),
      eventQueueSequencerItemCount(0),
      lastEpochBoundaryStartTimestamp(0),
      lastEpochCommitTimestamp(0),
      sliceIsInitialized(false),
      resendNotifications(false),
      discardedEvents(0),
      lastFinishedEpochBoundary(std::numeric_limits<int64_t>::min()) {
  logger = core::util::getLogger("corvalinthus.layers.virtualsynchronydelayagree.OperatorSliceContainer");
  // The default length is 10. The check below rejects zero, negatives and anything over 2^60
  // before any boundary is computed with it.
  epochLength = operatorConfigImpl->getParameterAsInt64("virtualSynchronyEpochLength", 10);
  if (epochLength <= 0 || epochLength > kMaxEpochLength) {
    throw new core::lang::RuntimeException("virtualSynchronyEpochLength must be between 1 and 2^60, not " +
                                           std::to_string(epochLength));
  }
  // The latest timestamp process accepts. With L = 10 it is INT64_MAX - 20, which leaves room for
  // the start boundary (the next multiple of L) and for epochFor's boundary steps past t.
  maxEventTimestamp = std::numeric_limits<int64_t>::max() - 2 * epochLength;
  // The number of extra epochs collectResend appends after a leader change; the default is 100.
  safetyMargin = operatorConfigImpl->getParameterAsInt("virtualSynchronySafetyMargin", 100);
  // Each margin epoch is appended under the epoch lock after a leader change.
  if (safetyMargin < 0 || safetyMargin > Epochs::kMaxCreatedEpochs) {
    throw new core::lang::RuntimeException("virtualSynchronySafetyMargin must be between 0 and " +
                                           std::to_string(Epochs::kMaxCreatedEpochs) + ", not " +
                                           std::to_string(safetyMargin));
  }
  // Defaults to -1 and is handed to checkpointPointDue each time an epoch retires.
  checkpointEpochLength = operatorConfigImpl->getParameterAsInt64("checkPointEpochLength", -1);
  // Only the value 1 turns renumbering on; 0, the default, and any other value leave it off.
  renumberOutputEvents = operatorConfigImpl->getParameterAsInt("renumberOutputEvents", 0) == 1;
  // This slice records itself as a stage slice, so it counts in leader choice and is among the
  // commit destinations. The record is freed in the destructor.
  stageSlicesSliceUIdRecordMap[sliceUId] =
      new utils::SliceUIdRecord(layer->getNodeId(), layer->getOperatorId(), sliceId);
  stageSliceIdStageSliceUIdSetMap[sliceId].insert(sliceUId);
  setOperations(sliceOperations());
}

const SliceOperations& OperatorSliceContainer::sliceOperations() {
  // Built once, on the first call: a copy of the epoch layer's table with only the slice control
  // entry replaced, so Notify and Commit messages reach sliceControlMessage here.
  static const SliceOperations table = [] {
    SliceOperations operations = epochOperations();
    operations.sliceControlMessage = SliceOperations::member<&OperatorSliceContainer::sliceControlMessage>;
    return operations;
  }();
  return table;
}

// Releases every event still queued, then frees the channels and stage slice records this
// container owns.
OperatorSliceContainer::~OperatorSliceContainer() {
  CORV_LOG_DEBUG(logger,
                 "(sliceUId: " << sliceUId << ") - Discarded " << discardedEvents << " duplicated/obsolete events");
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Purging " << eventQueueSequencerItemCount
                                       << " in-flight events from event queue");
  for (Epoch* epoch : eventEpochSequencer) {
    CORV_LOG_DEBUG(logger, "Purging epoch queue w/ epoch boundary "
                               << epoch->getEpochBoundary() << " and " << epoch->getEpochQueuesCount()
                               << " epochQueues and stageSlicesCount: " << epoch->getStageSlicesCount());
    // cleanEpoch releases what is left in every queue, the accepted ones
    // included, once each even when a queue was accepted twice.
    int64_t bytes = 0;
    // The released byte count is not needed here, as the container is going away.
    epoch->cleanEpoch(&bytes);
    delete epoch;
  }
  eventEpochSequencer.clear();
  for (auto& op : operatorIdSliceIdSliceUIdChannelMap) {
    for (auto& slice : op.second) {
      for (auto& uid : slice.second) delete uid.second;
    }
  }
  // This includes the record for this slice, which unregisterStageSlice never removes.
  for (auto& record : stageSlicesSliceUIdRecordMap) delete record.second;
}

std::string OperatorSliceContainer::stageTuple(int stageSliceUId) {
  // Looks up the record by uid to build the log text with Epochs::upstreamSlice.
  utils::SliceUIdRecord* record = stageSlicesSliceUIdRecordMap[stageSliceUId];
  return Epochs::upstreamSlice(record->getNodeId(), record->getOperatorId(), record->getSliceId(), stageSliceUId);
}

std::string OperatorSliceContainer::leaderTuple() { return stageTuple(leaderSliceUId); }

// Upstream replicas ---------------------------------------------------------

void OperatorSliceContainer::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {
  base::OperatorSliceContainer::registerUpstreamOperator(operatorId, slicesCount, bucketCount);
  // A second registration of the same operator keeps its existing channels and their timestamps.
  if (operatorIdSliceIdSliceUIdChannelMap.count(operatorId) != 0) return;
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Register upstream operator "
                                       << Epochs::operatorName(operatorId) << " at slice "
                                       << Epochs::ownSlice(layer, sliceId, sliceUId));
  auto& slices = operatorIdSliceIdSliceUIdChannelMap[operatorId];
  // operator[] creates an empty uid map for each slice id from 0 to slicesCount - 1.
  // registerUpstreamSlice accepts only those ids, so slicesCount 3 admits ids 0, 1 and 2.
  for (int i = 0; i < slicesCount; ++i) slices[i];
}

void OperatorSliceContainer::unregisterUpstreamOperator(int operatorId) {
  base::OperatorSliceContainer::unregisterUpstreamOperator(operatorId);
  auto found = operatorIdSliceIdSliceUIdChannelMap.find(operatorId);
  if (found == operatorIdSliceIdSliceUIdChannelMap.end()) return;
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Unregister upstream operator "
                                       << Epochs::operatorName(operatorId) << " at slice "
                                       << Epochs::ownSlice(layer, sliceId, sliceUId));
  for (auto& slice : found->second) {
    for (auto& uid : slice.second) {
      // Each channel is taken out of the list before the delete, so the minimum-timestamp scan in
      // process never reaches a freed channel.
      channelTimestampList.remove(uid.second);
      delete uid.second;
    }
  }
  operatorIdSliceIdSliceUIdChannelMap.erase(found);
}

void OperatorSliceContainer::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  base::OperatorSliceContainer::registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  auto op = operatorIdSliceIdSliceUIdChannelMap.find(operatorId);
  if (op == operatorIdSliceIdSliceUIdChannelMap.end()) return;
  auto slice = op->second.find(sliceId);
  // Unknown operators and slice ids are ignored, and an already registered uid keeps its first
  // channel and timestamp.
  if (slice == op->second.end() || slice->second.count(sliceUId) != 0) return;
  auto* channel = new UpstreamSliceEventChannel();
  slice->second[sliceUId] = channel;
  // Its timestamp now joins the minimum over all channels that epochFor uses to close epochs.
  channelTimestampList.push_back(channel);
  CORV_LOG_DEBUG(logger, "(sliceUId: " << this->sliceUId << ") - Register upstream slice "
                                       << Epochs::upstreamSlice(nodeId, operatorId, sliceId, sliceUId) << " at slice "
                                       << Epochs::ownSlice(layer, this->sliceId, this->sliceUId));
}

void OperatorSliceContainer::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  base::OperatorSliceContainer::unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  auto op = operatorIdSliceIdSliceUIdChannelMap.find(operatorId);
  if (op == operatorIdSliceIdSliceUIdChannelMap.end()) return;
  auto slice = op->second.find(sliceId);
  if (slice == op->second.end()) return;
  auto uid = slice->second.find(sliceUId);
  if (uid == slice->second.end()) return;
  // Same order as in unregisterUpstreamOperator: off the list, then freed, then out of the map.
  channelTimestampList.remove(uid->second);
  delete uid->second;
  slice->second.erase(uid);
  CORV_LOG_DEBUG(logger, "(sliceUId: " << this->sliceUId << ") - Unregister upstream slice "
                                       << Epochs::upstreamSlice(nodeId, operatorId, sliceId, sliceUId) << " at slice "
                                       << Epochs::ownSlice(layer, this->sliceId, this->sliceUId));
}

// Returns nullptr when the operator, slice id or uid is not registered; process discards events
// from such replicas.
UpstreamSliceEventChannel* OperatorSliceContainer::channelOf(int operatorId, int sliceId, int sliceUId) {
  auto op = operatorIdSliceIdSliceUIdChannelMap.find(operatorId);
  if (op == operatorIdSliceIdSliceUIdChannelMap.end()) return nullptr;
  auto slice = op->second.find(sliceId);
  if (slice == op->second.end()) return nullptr;
  auto uid = slice->second.find(sliceUId);
  return uid == slice->second.end() ? nullptr : uid->second;
}

// Counts registered slice ids per upstream operator, not uids: operators with 3 and 2 slices give
// 5, however many replicas of each are registered. voteBook.vote and removeStageSlice receive this
// number.
int OperatorSliceContainer::upstreamSlicesCount() {
  int n = 0;
  for (auto& op : operatorIdSliceIdSliceUIdChannelMap) n += static_cast<int>(op.second.size());
  return n;
}

// Stage slices and leader ---------------------------------------------------

void OperatorSliceContainer::registerStageSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  base::OperatorSliceContainer::registerStageSlice(nodeId, operatorId, sliceId, sliceUId);
  // A uid already recorded is ignored, so a repeated registration changes neither the leader nor
  // the count.
  if (stageSlicesSliceUIdRecordMap.count(sliceUId) != 0) return;
  stageSlicesSliceUIdRecordMap[sliceUId] = new utils::SliceUIdRecord(nodeId, operatorId, sliceId);
  // The record map is in uid order, so the leader is the lowest uid: with stage slices 7, 3 and 12
  // it is 3.
  int leader = stageSlicesSliceUIdRecordMap.begin()->first;
  setLeader(leader);
  stageSliceIdStageSliceUIdSetMap[sliceId].insert(sliceUId);
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Register stage slice "
                                       << Epochs::upstreamSlice(nodeId, operatorId, sliceId, sliceUId) << " at slice "
                                       << Epochs::ownSlice(layer, this->sliceId, this->sliceUId));
  int64_t begun;
  {
    // Read under the epoch lock; the vote book is then called without it.
    core::lang::Guard<core::lang::SpinLock> guard(eventEpochSequencerLock);
    begun = newestBegunEpoch();
  }
  // The vote book learns of the new stage slice together with the newest epoch this slice had
  // begun, as newestBegunEpoch reports it.
  voteBook.addStageSlice(sliceUId, begun);
  // Recounted from the uid sets rather than incremented, giving the total of distinct uids over
  // all stage slice ids: {0: {3, 7}, 1: {12}} gives 3.
  stageSlicesCount = 0;
  for (auto& set : stageSliceIdStageSliceUIdSetMap) stageSlicesCount += static_cast<int>(set.second.size());
  // Pushes the new count into every pending epoch.
  changeStageSliceCountThreshold();
  // Comes after setLeader, which raised the resend flag if the leader changed.
  resendIfLeaderChanged();
}

void OperatorSliceContainer::unregisterStageSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  base::OperatorSliceContainer::unregisterStageSlice(nodeId, operatorId, sliceId, sliceUId);
  // The slice itself stays a stage slice for its whole life: without its
  // own record no leader would be left to send a Notify to.
  if (sliceUId == this->sliceUId) return;
  // Unknown uids are ignored.
  auto found = stageSlicesSliceUIdRecordMap.find(sliceUId);
  if (found == stageSlicesSliceUIdRecordMap.end()) return;
  // The slice id is taken from the record before the record is freed, to find the set that holds
  // the uid.
  int recordedSliceId = found->second->getSliceId();
  delete found->second;
  stageSlicesSliceUIdRecordMap.erase(found);
  auto set = stageSliceIdStageSliceUIdSetMap.find(recordedSliceId);
  if (set != stageSliceIdStageSliceUIdSetMap.end()) {
    set->second.erase(sliceUId);
    if (set->second.empty()) stageSliceIdStageSliceUIdSetMap.erase(set);
  }
  // This slice's own record is never removed, so the map is not empty and begin() is valid; the
  // lowest remaining uid leads.
  int leader = stageSlicesSliceUIdRecordMap.begin()->first;
  setLeader(leader);
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Unregister stage slice "
                                       << Epochs::upstreamSlice(nodeId, operatorId, sliceId, sliceUId) << " at slice "
                                       << Epochs::ownSlice(layer, this->sliceId, this->sliceUId));
  // The lost slice's votes go and no epoch waits for it: those that waited
  // for it alone are decided now, since no vote of it will come.
  std::vector<VoteBook::Decision> decided = voteBook.removeStageSlice(sliceUId, upstreamSlicesCount());
  stageSlicesCount = 0;
  for (auto& s : stageSliceIdStageSliceUIdSetMap) stageSlicesCount += static_cast<int>(s.second.size());
  changeStageSliceCountThreshold();
  // Sent after the record was erased and the count updated, so these commits go only to the
  // remaining stage slices.
  for (VoteBook::Decision& d : decided) sendEpochCompletionCommit(d.epochBoundary, &d.accepted);
  resendIfLeaderChanged();
}

void OperatorSliceContainer::resendIfLeaderChanged() {
  // Without input the next enqueue, which would resend, may never come.
  bool changed = underLock(&eventEpochSequencerLock, [this] { return resendNotifications; });
  if (changed) resendEpochCompletionMessagesToNewLeader();
}

void OperatorSliceContainer::setLeader(int leader) {
  eventEpochSequencerLock.lock();
  // Any change of leader flags a resend, since the new leader has not seen the Notifies sent to
  // the old one.
  if (leader != leaderSliceUId) resendNotifications = true;
  // True only when this slice takes over the lead from another slice.
  bool becomesLeader = leader == sliceUId && leaderSliceUId != sliceUId;
  leaderSliceUId = leader;
  eventEpochSequencerLock.unlock();
  // The vote book is reopened outside the epoch lock.
  if (becomesLeader) voteBook.reopen();
}

void OperatorSliceContainer::changeStageSliceCountThreshold() {
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Re-setting stage slices count to " << stageSlicesCount
                                       << " for all non-completed epoch");
  eventEpochSequencerLock.lock();
  // Every pending epoch gets the new count, ready ones included.
  for (Epoch* epoch : eventEpochSequencer) {
    epoch->setStageSlicesCount(stageSlicesCount);
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Re-setting stage slices for epoch "
                                         << epoch->getEpochBoundary() << " count to " << stageSlicesCount);
  }
  eventEpochSequencerLock.unlock();
}

int64_t OperatorSliceContainer::newestBegunEpoch() {
  // An epoch has begun once an event went into it; the margin appended
  // after a leader change has not. (The vote book knows of the epochs
  // committed elsewhere.)
  int64_t newest = lastFinishedEpochBoundary;
  // Walks back from the newest epoch and stops at the first that holds a queue. With boundaries 20
  // and 30 holding queues and 40 and 50 empty it returns 30; with no queue anywhere it returns
  // lastFinishedEpochBoundary.
  for (auto epoch = eventEpochSequencer.rbegin(); epoch != eventEpochSequencer.rend(); ++epoch) {
    if ((*epoch)->getEpochQueuesCount() == 0) continue;
    newest = std::max(newest, (*epoch)->getEpochBoundary());
    break;
  }
  return newest;
}

// Enqueue -------------------------------------------------------------------

Epoch* OperatorSliceContainer::appendEpoch(int64_t epochBoundary, int count) {
  // The caller holds the epoch lock. Epochs go on the back, so the sequencer stays in ascending
  // boundary order as long as each new boundary exceeds the back one.
  Epoch* epoch = new Epoch(epochBoundary);
  epoch->setStageSlicesCount(count);
  eventEpochSequencer.push_back(epoch);
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - << Created new epoch w/ epoch boundary " << epochBoundary);
  return epoch;
}

Epoch* OperatorSliceContainer::epochFor(int64_t t, int64_t minimum) {
  // With no epoch pending the next one follows the newest finished one;
  // counting from the start boundary would make finished epochs again.
  int64_t last = std::max(lastEpochBoundaryStartTimestamp, lastFinishedEpochBoundary);
  // Scans pending epochs oldest first. An epoch whose boundary is below the minimum channel
  // timestamp is closed, since every replica has moved past it. The first epoch with t <= boundary
  // takes the event, so with L = 10 the timestamp t = 120 lands in epoch 120, not 130.
  for (Epoch* epoch : eventEpochSequencer) {
    last = epoch->getEpochBoundary();
    if (last < minimum && !epoch->isComplete()) {
      epoch->setComplete();
      CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - >> Closed epoch w/ epoch boundary " << last);
    }
    if (t <= last) return epoch;
  }
  // last < t <= maxEventTimestamp: neither the steps nor the boundaries
  // overflow.
  int64_t steps = t <= last ? 1 : (t - last) / epochLength + ((t - last) % epochLength != 0 ? 1 : 0);
  // With too many steps, last jumps ahead by steps - 1 lengths, so only the one epoch containing t
  // is created and the empty ones between are skipped.
  if (steps > Epochs::kMaxCreatedEpochs) {
    CORV_LOG_WARN(logger, "(sliceUId: " << sliceUId << ") - Skipped " << steps - 1
                                        << " empty epochs up to epoch boundary " << last + steps * epochLength);
    last += (steps - 1) * epochLength;
  }
  Epoch* epoch;
  do {
    last += epochLength;
    // New epochs take the current stage slice count.
    epoch = appendEpoch(last, stageSlicesCount);
  } while (last < t);
  return epoch;
}

void OperatorSliceContainer::notificationsFor(const EpochQueue* queue, bool hadEpoch, int64_t previousBoundary,
                                              Epoch* epoch, std::vector<Notification>* out) {
  // This is the epoch before the one just entered, which the replica has now moved past: entering
  // epoch 60 with L = 10 reports 50.
  int64_t passed = epoch->getEpochBoundary() - epochLength;
  if (hadEpoch) {
    // A replica that skipped epochs has moved past every one of them too:
    // without a vote for those they would never be committed, and every
    // stage slice would stop at the first.
    for (Epoch* skipped : eventEpochSequencer) {
      int64_t boundary = skipped->getEpochBoundary();
      if (boundary >= passed) break;
      if (boundary < previousBoundary) continue;
      out->push_back({queue->getOperatorId(), queue->getSliceId(), queue->getSliceUId(), boundary,
                      skipped->getStageSlicesCount()});
    }
  }
  // The passed epoch is reported even when it is not pending here, with the stage count of the
  // epoch just entered.
  out->push_back(
      {queue->getOperatorId(), queue->getSliceId(), queue->getSliceUId(), passed, epoch->getStageSlicesCount()});
}

// Each Notify names this slice as the voting stage slice.
void OperatorSliceContainer::sendAll(const std::vector<Notification>& notifications) {
  for (const Notification& n : notifications) {
    sendEpochCompletionNotification(sliceUId, n.upstreamOperatorId, n.upstreamSliceId, n.upstreamSliceUId,
                                    n.epochBoundary, n.stageSlicesCount);
  }
}

void OperatorSliceContainer::process(utils::BufferGC* bufferGC) {
  // Before consumption starts, the event is dropped without taking a reference or counting it.
  if (!startedConsumption.load()) return;
  // The reference taken here either stays with the queued handle or is released at the end when
  // the event is not queued.
  bufferGC->incReferenceCounter();
  int bytes = Epochs::eventBytes(bufferGC);
  // Counted as input before the checks, so discarded events count too.
  countEventIn(bytes);
  Event* event = bufferGC->castAs<Event>();
  int operatorId = event->getOperatorId();
  int upstreamSliceId = event->getSliceId();
  int upstreamSliceUId = event->getSliceUId();
  int64_t t = event->getTimestamp();
  std::vector<Notification> notifications;
  bool queued = false;
  bool over = false;
  bool leaderChanged = false;
  eventEpochSequencerLock.lock();
  UpstreamSliceEventChannel* channel = channelOf(operatorId, upstreamSliceId, upstreamSliceUId);
  // The discard checks, in order: unknown replica, timestamp below that replica's last one,
  // timestamp beyond maxEventTimestamp, timestamp in an epoch that has already retired.
  if (channel == nullptr) {
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << t << " from U-OP (" << operatorId << "/"
                                         << upstreamSliceId << ") [sequencer] - no channel found!");
  } else if (channel->getTimestamp() > t) {
    CORV_DEBUG_ONLY(
        CORV_LOG_ERROR(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << t << " from U-OP (" << operatorId
                                             << "/" << upstreamSliceId << ") [sequencer] - TS lower than last seen TS "
                                             << channel->getTimestamp() << " (no monotonic ascending TS)!"));
  } else if (t > maxEventTimestamp) {
    CORV_LOG_WARN(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << t << " from U-OP (" << operatorId << "/"
                                        << upstreamSliceId << ") [sequencer] - no epoch boundary reaches this TS!");
  } else if (t <= lastFinishedEpochBoundary) {
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << t << " from U-OP (" << operatorId << "/"
                                         << upstreamSliceId << ") [sequencer] - epoch already finished!");
  } else {
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - QUEU IN  TS: " << t << " from U-OP (" << operatorId << "/"
                                         << upstreamSliceId << ") [sequencer]");
    // Raised before the minimum is taken, so this replica's new timestamp counts toward closing
    // epochs.
    channel->setTimestamp(t);
    int64_t minimum = std::numeric_limits<int64_t>::max();
    // The found channel is in this list, so the minimum never stays at the int64 maximum.
    for (UpstreamSliceEventChannel* c : channelTimestampList) minimum = std::min(minimum, c->getTimestamp());
    bool place = true;
    if (!sliceIsInitialized) {
      // In integers: at nanosecond-scale timestamps a double loses the
      // low digits, and stage slices would get boundaries that never meet.
      // t <= maxEventTimestamp, so the next multiple of L fits.
      int64_t start = t < epochLength ? 0 : (t / epochLength + 1) * epochLength;
      // A commit already received raises the start to its boundary, so this slice opens no epochs
      // below one decided elsewhere.
      if (lastEpochCommitTimestamp > start) start = lastEpochCommitTimestamp;
      lastEpochBoundaryStartTimestamp = start;
      sliceIsInitialized = true;
      CORV_LOG_INFO(logger,
                    "(sliceUId: " << sliceUId << ") - Initalized slice w/ epoch boundary starting at " << start);
      // With a nonzero start, every channel is raised to it, so later events below start fail the
      // ordering check. This first event is not placed and takes the discard path below.
      if (start != 0) {
        for (UpstreamSliceEventChannel* c : channelTimestampList) c->setTimestamp(start);
        place = false;
      }
    }
    if (place) {
      // The resend is collected under the same lock before this event is placed, so the old
      // notifications come ahead of any new one from this event.
      if (resendNotifications) {
        leaderChanged = true;
        resendNotifications = false;
        collectResend(&notifications);
      }
      Epoch* epoch = epochFor(t, minimum);
      EpochQueue* queue = epoch->getQueue(operatorId, upstreamSliceId, upstreamSliceUId);
      queue->getQueue()->push_back(bufferGC);
      // Refreshed with the current count, since the stage set may have changed after the epoch was
      // created.
      epoch->setStageSlicesCount(stageSlicesCount);
      // Taken before hasNewEpochQueue is asked, so notificationsFor sees where the replica was
      // before this event.
      bool hadEpoch = channel->hasEpoch();
      int64_t previousBoundary = channel->getCurrentEpochBoundary();
      // Notifies are built only when hasNewEpochQueue reports this queue as new to the channel.
      if (channel->hasNewEpochQueue(queue)) notificationsFor(queue, hadEpoch, previousBoundary, epoch, &notifications);
      ++eventQueueSequencerItemCount;
      eventQueueSize += bytes;
      eventQueueTimestamp = t;
      queued = true;
      // Decided under the lock; the report itself is made after unlock.
      over = queueWentOverBound(oldestEpochReady());
      noteDelivery();
    }
  }
  // Every path that did not queue counts as discarded, including the first event when the slice
  // starts above 0.
  if (!queued) ++discardedEvents;
  eventEpochSequencerLock.unlock();
  if (over) reportQueueBound();
  // Released outside the lock, balancing the reference taken on entry.
  if (!queued) utils::BufferGC::unref(bufferGC);
  if (leaderChanged) {
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Selected new leader: " << leaderTuple());
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Resending epoch completion messages to new leader "
                                         << leaderTuple() << " - start.");
  }
  // Sent after the lock is released; resent notifications come first in the list.
  sendAll(notifications);
}

void OperatorSliceContainer::collectResend(std::vector<Notification>* out) {
  // Each queue's notification is resent as it was first sent (its epoch's
  // boundary - L), with the votes for the epochs its replica skipped.
  std::map<std::tuple<int, int, int>, int64_t> previous;
  for (Epoch* epoch : eventEpochSequencer) {
    // The list returned by getAllEpochQueues is owned and freed here.
    std::unique_ptr<std::list<EpochQueue*>> queues(epoch->getAllEpochQueues());
    for (EpochQueue* queue : *queues) {
      auto replica = std::make_tuple(queue->getOperatorId(), queue->getSliceId(), queue->getSliceUId());
      auto found = previous.find(replica);
      notificationsFor(queue, found != previous.end(), found != previous.end() ? found->second : 0, epoch, out);
      previous[replica] = epoch->getEpochBoundary();
    }
  }
  // No margin is appended when no epoch is pending.
  if (eventEpochSequencer.empty()) return;
  // Appends safetyMargin epochs past the newest, each with the back epoch's stage count rather
  // than the current one: a back epoch at 200 with L = 10 and a margin of 3 gives 210, 220 and
  // 230. Stops early if the next boundary would pass the int64 maximum.
  for (int i = 0; i < safetyMargin; ++i) {
    Epoch* last = eventEpochSequencer.back();
    if (last->getEpochBoundary() > std::numeric_limits<int64_t>::max() - epochLength) break;
    int64_t boundary = last->getEpochBoundary() + epochLength;
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId
                                         << ") - Creating one last epoch with lower "
                                            "stageSlicesCount as currently up "
                                         << last->getStageSlicesCount() << "/" << stageSlicesCount
                                         << " for epoch: " << boundary);
    appendEpoch(boundary, last->getStageSlicesCount());
  }
}

void OperatorSliceContainer::resendEpochCompletionMessagesToNewLeader() {
  std::vector<Notification> notifications;
  eventEpochSequencerLock.lock();
  // Cleared and collected in one locked step, so process cannot take the same flag in between.
  resendNotifications = false;
  collectResend(&notifications);
  eventEpochSequencerLock.unlock();
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Selected new leader: " << leaderTuple());
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Resending epoch completion messages to new leader "
                                       << leaderTuple() << " - start.");
  // Sent outside the lock.
  sendAll(notifications);
}

void OperatorSliceContainer::sendEpochCompletionNotification(int stageSliceUId, int upstreamOperatorId,
                                                             int upstreamSliceId, int upstreamSliceUId,
                                                             int64_t epochBoundary, int stageSlicesCount) {
  LayerSliceControlMessage message;
  message.set_type(LayerSliceControlMessage::VSControlMessage);
  VirtualSynchronyControlMessage* vs = message.mutable_vscontrolmessage();
  vs->set_type(VirtualSynchronyControlMessage::NotifyMessage);
  VirtualSynchronyControlMessageNotify* notify = vs->mutable_virtualsynchronycontrolmessagenotify();
  notify->set_stagesliceid(sliceId);
  notify->set_stagesliceuid(stageSliceUId);
  notify->set_upstreamoperatorid(upstreamOperatorId);
  notify->set_upstreamsliceid(upstreamSliceId);
  notify->set_upstreamsliceuid(upstreamSliceUId);
  notify->set_epochboundary(epochBoundary);
  notify->set_stageslicescount(stageSlicesCount);
  // The destination fields are the sending node's to fill in; they are
  // required, so they hold the destination already.
  int leader = leaderSliceUId;
  // The record and the uid written into the header both come from the single read of the leader.
  utils::SliceUIdRecord* record = stageSlicesSliceUIdRecordMap[leader];
  message.set_nodeid(record->getNodeId());
  message.set_operatorid(record->getOperatorId());
  message.set_sliceid(record->getSliceId());
  message.set_sliceuid(leader);
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Sending epoch completion notification for epoch "
                                       << epochBoundary << " and upstream slice w/ sliceUId " << upstreamSliceUId
                                       << " to " << stageTuple(leader) << " stageSlicesCount: " << stageSlicesCount);
  sendGuarded(record, leader, &message, "notification");
}

// Agreement (leader) and commit ---------------------------------------------

void OperatorSliceContainer::sliceControlMessage(LayerSliceControlMessage* layerSliceControlMessage) {
  // Anything other than a virtual synchrony control message is ignored, as is one without its
  // body.
  if (layerSliceControlMessage->type() != LayerSliceControlMessage::VSControlMessage ||
      !layerSliceControlMessage->has_vscontrolmessage()) {
    return;
  }
  const VirtualSynchronyControlMessage& vs = layerSliceControlMessage->vscontrolmessage();
  if (vs.type() == VirtualSynchronyControlMessage::NotifyMessage && vs.has_virtualsynchronycontrolmessagenotify()) {
    const VirtualSynchronyControlMessageNotify& n = vs.virtualsynchronycontrolmessagenotify();
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Received epoch completion notification for epoch "
                                         << n.epochboundary() << " and upstream slice w/ sliceUId "
                                         << n.upstreamsliceuid()
                                         << " from stage slice w/ sliceUId: " << n.stagesliceuid());
    // Votes are tallied here. Notifies are addressed to the leader, so this is the leader's path.
    computeCommitMessage(n.stagesliceid(), n.stagesliceuid(), n.upstreamoperatorid(), n.upstreamsliceid(),
                         n.upstreamsliceuid(), n.epochboundary(), n.stageslicescount());
  } else if (vs.type() == VirtualSynchronyControlMessage::CommitMessage &&
             vs.has_virtualsynchronycontrolmessagecommit()) {
    const VirtualSynchronyControlMessageCommit& commit = vs.virtualsynchronycontrolmessagecommit();
    // The accepted upstream slice uids, handed to prepareEpochQueues for the matching epoch.
    std::set<int> accepted(commit.sliceuids().begin(), commit.sliceuids().end());
    bool madeReady = false;
    eventEpochSequencerLock.lock();
    for (Epoch* epoch : eventEpochSequencer) {
      // Only the epoch with exactly this boundary is touched. A Commit for an epoch not pending
      // here changes no epoch but is still remembered below.
      if (epoch->getEpochBoundary() != commit.epochboundary()) continue;
      // The first decision holds: a second one names other replicas'
      // copies of the same events, which would then be processed twice.
      if (epoch->isReady()) continue;
      epoch->prepareEpochQueues(&accepted);
      epoch->setReady();
      madeReady = true;
    }
    // Kept for a stage slice that asks this one, as its next leader, for an
    // epoch whose Commit it missed; those that asked before it came are
    // answered now.
    std::vector<int> asked = voteBook.remember(VoteBook::Decision{commit.epochboundary(), accepted});
    // Set for any Commit, matched or not; initialization in process starts no lower than this
    // value.
    lastEpochCommitTimestamp = commit.epochboundary();
    eventEpochSequencerLock.unlock();
    // A READY epoch waits for a processing task; without one it would wait
    // for the next event, and the last epochs of a stream for ever.
    if (madeReady) triggerProcessing();
    // Sent after unlock to the stage slices that asked for this decision before it arrived.
    for (int voter : asked) sendCommitTo(voter, commit.epochboundary(), accepted);
  }
}

void OperatorSliceContainer::computeCommitMessage(int stageSliceId, int stageSliceUId, int upstreamOperatorId,
                                                  int upstreamSliceId, int upstreamSliceUId, int64_t epochBoundary,
                                                  int stageSlicesCount) {
  const VoteBook::Vote vote{stageSliceId,     stageSliceUId, upstreamOperatorId, upstreamSliceId,
                            upstreamSliceUId, epochBoundary, stageSlicesCount};
  VoteBook::Decision decision;
  // kNone means no decision yet. kRepeat means the epoch is already decided, and a voter other
  // than this slice gets that decision again directly. kCommit means it was just decided, and
  // every stage slice is told.
  switch (voteBook.vote(vote, upstreamSlicesCount(), &decision)) {
    case VoteBook::Answer::kNone:
      return;
    case VoteBook::Answer::kRepeat:
      if (stageSliceUId != sliceUId) sendCommitTo(stageSliceUId, epochBoundary, decision.accepted);
      return;
    case VoteBook::Answer::kCommit:
      CORV_LOG_DEBUG(logger,
                     "(sliceUID: " << sliceUId << ") - epochBoundary: " << epochBoundary << " Agreed sliceUId set:");
      for (int uid : decision.accepted) CORV_LOG_DEBUG(logger, " * " << uid);
      sendEpochCompletionCommit(epochBoundary, &decision.accepted);
      return;
  }
}

void OperatorSliceContainer::sendEpochCompletionCommit(int64_t epochBoundary, std::set<int>* sliceUIdsAcceptedSet) {
  // In uid order, so that the next leader (the lowest surviving uid) has
  // every decision that any surviving slice got.
  std::vector<int> destinations;
  // Destinations are copied first, in the map's uid order; this slice's own uid is among them.
  for (auto& stage : stageSlicesSliceUIdRecordMap) destinations.push_back(stage.first);
  for (int destination : destinations) sendCommitTo(destination, epochBoundary, *sliceUIdsAcceptedSet);
}

void OperatorSliceContainer::sendCommitTo(int stageSliceUId, int64_t epochBoundary, const std::set<int>& accepted) {
  auto found = stageSlicesSliceUIdRecordMap.find(stageSliceUId);
  // A stage slice that is no longer recorded, for example one unregistered in the meantime, gets
  // nothing.
  if (found == stageSlicesSliceUIdRecordMap.end()) return;
  utils::SliceUIdRecord* record = found->second;
  LayerSliceControlMessage message;
  message.set_type(LayerSliceControlMessage::VSControlMessage);
  VirtualSynchronyControlMessage* vs = message.mutable_vscontrolmessage();
  vs->set_type(VirtualSynchronyControlMessage::CommitMessage);
  VirtualSynchronyControlMessageCommit* commit = vs->mutable_virtualsynchronycontrolmessagecommit();
  commit->set_stagesliceid(sliceId);
  commit->set_stagesliceuid(sliceUId);
  commit->set_epochboundary(epochBoundary);
  for (int uid : accepted) commit->add_sliceuids(uid);
  message.set_nodeid(record->getNodeId());
  message.set_operatorid(record->getOperatorId());
  message.set_sliceid(record->getSliceId());
  message.set_sliceuid(stageSliceUId);
  CORV_LOG_DEBUG(logger, "(sliceUId: " << stageSliceUId << ") - Sending epoch completion commit for epoch "
                                       << epochBoundary << " to " << stageTuple(stageSliceUId));
  sendGuarded(record, stageSliceUId, &message, "commit");
}

void OperatorSliceContainer::sendGuarded(utils::SliceUIdRecord* record, int stageSliceUId,
                                         LayerSliceControlMessage* message, const char* what) {
  // A peer lost under way fails its own send only: the other stage slices
  // still get theirs, and the loss reaches the stage through the node.
  try {
    layer->sendLayerSliceControl(record->getNodeId(), record->getOperatorId(), record->getSliceId(), stageSliceUId,
                                 message);
  } catch (...) {
    // Taken before the line: it deletes a core exception, also when WARN
    // is off.
    const std::string reason = core::lang::CaughtException::message();
    CORV_LOG_WARN(logger, "(sliceUId: " << sliceUId << ") - Could not send epoch completion " << what << " to "
                                        << stageTuple(stageSliceUId) << ": " << reason);
  }
}

// Lets the vote book forget the epoch; process calls this only on the leader.
void OperatorSliceContainer::cleanupEpoch(int64_t epochBoundary) { voteBook.finish(epochBoundary); }

// Processing ----------------------------------------------------------------

bool OperatorSliceContainer::process() {
  // Before processing starts, the pass is declined through ProcessingPass.
  if (!startedProcessing.load()) return base::ProcessingPass::decline(this);
  // The pass holds the epoch lock; processEvent and processWaiting may release it while they run.
  base::ProcessingPass pass(this, eventEpochSequencerLock);
  bool moreWork = false;
  // The front epoch and its accepted list are looked up again after every
  // event: processEvent releases the lock, and a Commit may arrive then.
  while (!eventEpochSequencer.empty() && pass.getTaken() < processingBatchSize) {
    Epoch* front = eventEpochSequencer.front();
    // Only a ready front epoch is drained, and only its accepted queues, in the order
    // prepareEpochQueues left them. A later ready epoch waits behind a front epoch that is not
    // ready.
    if (!front->isReady() || front->getEpochQueues()->empty()) break;
    EpochQueue* queue = front->getEpochQueues()->front();
    if (queue->getQueue()->empty()) {
      // An exhausted queue is dropped from the accepted list, and the next replica's queue
      // follows.
      front->getEpochQueues()->pop_front();
      continue;
    }
    utils::BufferGC* handle = queue->getQueue()->front();
    queue->getQueue()->pop_front();
    // The counters drop while the lock is still held, before processEvent can release it.
    --eventQueueSequencerItemCount;
    eventQueueSize -= Epochs::eventBytes(handle);
    processEvent(handle, queue->getEpochBoundary());
    // Releases the reference the queue has held since process(bufferGC).
    utils::BufferGC::unref(handle);
    // Counts toward processingBatchSize, which bounds one pass.
    pass.took();
  }
  bool waiting = processWaiting();
  // The front epoch is looked at again: processWaiting may have released
  // the lock.
  if (!eventEpochSequencer.empty() && eventEpochSequencer.front()->isReady()) {
    Epoch* front = eventEpochSequencer.front();
    // A ready epoch with no accepted queues left is finished and is retired.
    if (front->getEpochQueues()->empty()) {
      CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - >> Discarded empty and closed epoch w/ epoch boundary "
                                           << front->getEpochBoundary() << " - Deterministic snapshot :-)");
      if (leaderSliceUId == sliceUId) cleanupEpoch(front->getEpochBoundary());
      eventEpochSequencer.pop_front();
      // From here on, process(bufferGC) discards events at or below this boundary.
      lastFinishedEpochBoundary = front->getEpochBoundary();
      int64_t bytes = 0;
      // cleanEpoch releases what is left in every queue, returns the count and adds the bytes, so
      // both totals drop by the events never processed.
      eventQueueSequencerItemCount -= front->cleanEpoch(&bytes);
      eventQueueSize -= bytes;
      // The front epoch's boundary has been read before this delete.
      delete front;
      // Checked once per retired epoch.
      if (checkpointPointDue(checkpointEpochLength)) reachCheckpointPoint();
      // The next epoch may be READY already; waiting for the next event
      // would strand it at the end of a stream.
      moreWork = !eventEpochSequencer.empty() && eventEpochSequencer.front()->isReady();
    } else {
      // Accepted queues remain, so another pass is asked for.
      moreWork = true;
    }
  }
  // Another pass is requested when work is left, and oldestEpochReady is handed over as well.
  return pass.finish(moreWork || waiting, oldestEpochReady());
}

// Reports no waiting work, so only the epochs decide whether another pass follows.
bool OperatorSliceContainer::processWaiting() { return false; }

bool OperatorSliceContainer::oldestEpochReady() {
  // Ready means a Commit for the front epoch has arrived; nothing behind it is processed first.
  return !eventEpochSequencer.empty() && eventEpochSequencer.front()->isReady();
}

void OperatorSliceContainer::reachCheckpointPoint() {
  // As in the epoch layer: with more than one processing task another pass
  // may still be inside the operator, so the checkpoint takes the bucket
  // locks.
  layer->checkpointNotifierSlice(sliceUId, flowController->getActiveProcessingTasks() > 1);
}

void OperatorSliceContainer::processEvent(utils::BufferGC* bufferGC, int64_t epochBoundary) {
  // Hands over the epoch lock so processEventUnder can release it while the operator runs, as the
  // loop in process() expects.
  processEventUnder(&eventEpochSequencerLock, bufferGC, epochBoundary, renumberOutputEvents, Epochs::operatorName);
}

void OperatorSliceContainer::sendEvent(utils::BufferGC* bufferGC) {
  // Operator ids are passed through unchanged.
  sendCountedEvent(bufferGC, [](int operatorId) { return operatorId; });
}

// Getters -------------------------------------------------------------------

int OperatorSliceContainer::getQueueItemCount() {
  // These getters read under the epoch lock, since process and the processing pass change these
  // values under it.
  return underLock(&eventEpochSequencerLock, [this] { return static_cast<int>(eventQueueSequencerItemCount); });
}

int64_t OperatorSliceContainer::getQueueSize() {
  return underLock(&eventEpochSequencerLock, [this] { return eventQueueSize; });
}

int64_t OperatorSliceContainer::getQueueTimestamp() {
  return underLock(&eventEpochSequencerLock, [this] { return eventQueueTimestamp; });
}

int64_t OperatorSliceContainer::getDiscardedEvents() {
  return underLock(&eventEpochSequencerLock, [this] { return discardedEvents; });
}

int OperatorSliceContainer::getLeaderSliceUId() {
  return underLock(&eventEpochSequencerLock, [this] { return leaderSliceUId; });
}

// A snapshot of each pending epoch's boundary and ready flag, oldest first.
std::list<std::pair<int64_t, bool>> OperatorSliceContainer::getEpochs() {
  std::list<std::pair<int64_t, bool>> epochs;
  eventEpochSequencerLock.lock();
  for (Epoch* epoch : eventEpochSequencer) epochs.emplace_back(epoch->getEpochBoundary(), epoch->isReady());
  eventEpochSequencerLock.unlock();
  return epochs;
}

std::set<int> OperatorSliceContainer::getAwaitedVoters(int64_t epochBoundary) {
  // Asked of the vote book directly, without the epoch lock.
  return voteBook.awaitedVoters(epochBoundary);
}

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus
