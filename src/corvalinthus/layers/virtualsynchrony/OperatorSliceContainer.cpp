/*
 * Virtual-synchrony slice container: events are sorted by timestamp into epochs whose boundaries
 * are multiples of epochLength. process(bufferGC) accepts an event only from the front replica of
 * its upstream slice, and only with a timestamp not below that replica's last one. It queues the
 * event in the first epoch whose boundary reaches it, closing on the way every epoch below the
 * smallest front-replica timestamp. process() drains only the oldest epoch, in arrival order, and
 * drops it once it is closed and empty, possibly reaching a checkpoint point. Epochs, channels and
 * counters are all read and written under eventQueueSequencerLock.
 */
#include "corvalinthus/layers/virtualsynchrony/OperatorSliceContainer.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/lang/Guard.h"
#include "core/lang/RuntimeException.h"
#include "core/util/Logging.h"
#include "core/util/StopWatch.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/interface/StateAccessImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/base/ProcessingPass.h"
#include "corvalinthus/layers/virtualsynchrony/Collector.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchrony {

namespace {


const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(VIRTUALSYNCHRONY);

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : EpochSliceCallbacks(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl),
      eventQueueSequencerItemCount(0),
      discardedEvents(0) {
  logger = core::util::getLogger("corvalinthus.layers.virtualsynchrony.OperatorSliceContainer");
  // The default length is 10, giving boundaries 10, 20, 30 and so on.
  epochLength = operatorConfigImpl->getParameterAsInt64("virtualSynchronyEpochLength", 10);
  if (epochLength <= 0) {
    // A boundary that never grows would make every enqueue walk forever.
    throw new core::lang::RuntimeException("virtualSynchronyEpochLength must be positive, not " +
                                           std::to_string(epochLength));
  }
  // This is the largest multiple of epochLength that fits in int64: with length 10 it is
  // 9223372036854775807 - 7 = 9223372036854775800. Every boundary is a multiple of the length, so
  // none ever passes this value.
  maxEpochBoundary = std::numeric_limits<int64_t>::max() - std::numeric_limits<int64_t>::max() % epochLength;
  // The first boundary is epochLength, so with the default an epoch holds timestamps up to 10.
  // process() reads front() without checking, which needs the list to hold an epoch from here on.
  appendEpoch(epochLength);
  // A negative value (the default -1) means no checkpoint epochs, so checkpoint points are reached
  // only on request.
  checkpointEpochLength = operatorConfigImpl->getParameterAsInt64("checkPointEpochLength", -1);
  // Renumbering is on only for the exact value 1; any other value leaves it off.
  renumberOutputEvents = operatorConfigImpl->getParameterAsInt("renumberOutputEvents", 0) == 1;
  setOperations(sliceOperations());
}

const SliceOperations& OperatorSliceContainer::sliceOperations() {
  // A function-local static is built once, on first use, and every instance of this type shares
  // the table.
  static const SliceOperations table = [] {
    SliceOperations operations = epochOperations();
    operations.discardQueue = SliceOperations::member<&OperatorSliceContainer::discardQueue>;
    return operations;
  }();
  return table;
}

OperatorSliceContainer::~OperatorSliceContainer() {
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Discarded " << discardedEvents
                                       << " duplicated/obsolete events");
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Purging " << eventQueueSequencerItemCount
                                       << " in-flight events from event queue");
  // Each queued handle holds the reference that process(bufferGC) took, so one unref per entry
  // balances it before the epoch is deleted.
  for (EpochQueue* epoch : eventQueueSequencer) {
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Purging epoch queue w/ epoch boundary "
                                         << epoch->getEpochBoundary() << " and " << epoch->getQueue()->size()
                                         << " events");
    for (utils::BufferGC* handle : *epoch->getQueue()) utils::BufferGC::unref(handle);
    delete epoch;
  }
  eventQueueSequencer.clear();
  // The channels are owned through the map; channelTimestampList holds the same pointers and is
  // only cleared.
  for (auto& op : operatorIdSliceIdSliceUIdChannelTimestampListMap) {
    for (auto& slice : op.second) {
      for (UpstreamSliceEventChannelTimestamp* channel : slice.second) delete channel;
    }
  }
  operatorIdSliceIdSliceUIdChannelTimestampListMap.clear();
  channelTimestampList.clear();
}

std::string OperatorSliceContainer::queueLogOperator(int operatorId) { return Epochs::operatorName(operatorId); }

std::string OperatorSliceContainer::ownSlice() { return Epochs::ownSlice(layer, sliceId, sliceUId); }

void OperatorSliceContainer::appendEpoch(int64_t epochBoundary) {
  // Callers append boundaries in increasing order, which lets epochFor stop its walk at the first
  // boundary that reaches a timestamp.
  eventQueueSequencer.push_back(new EpochQueue(epochBoundary));
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - << Created new epoch w/ epoch boundary " << epochBoundary);
}

// Registrations -------------------------------------------------------------

void OperatorSliceContainer::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {
  base::OperatorSliceContainer::registerUpstreamOperator(operatorId, slicesCount, bucketCount);
  core::lang::Guard guard(eventQueueSequencerLock);
  // A second registration of a known operator changes nothing here, even with a different
  // slicesCount.
  if (operatorIdSliceIdSliceUIdChannelTimestampListMap.count(operatorId) != 0) return;
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Register upstream operator "
                                       << Epochs::operatorName(operatorId) << " at slice " << ownSlice());
  auto& slices = operatorIdSliceIdSliceUIdChannelTimestampListMap[operatorId];
  // Creates an empty replica list for each slice 0 to slicesCount-1. registerUpstreamSlice fills
  // only lists that exist, so slices of unknown operators or out-of-range slice ids are ignored.
  for (int i = 0; i < slicesCount; ++i) slices[i];
}

void OperatorSliceContainer::unregisterUpstreamOperator(int operatorId) {
  base::OperatorSliceContainer::unregisterUpstreamOperator(operatorId);
  core::lang::Guard guard(eventQueueSequencerLock);
  auto found = operatorIdSliceIdSliceUIdChannelTimestampListMap.find(operatorId);
  if (found == operatorIdSliceIdSliceUIdChannelTimestampListMap.end()) return;
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Unregister upstream operator "
                                       << Epochs::operatorName(operatorId) << " at slice " << ownSlice());
  for (auto& slice : found->second) {
    for (UpstreamSliceEventChannelTimestamp* channel : slice.second) {
      // The channel is taken out of the flat list before it is deleted, so no stale pointer stays
      // there.
      channelTimestampList.remove(channel);
      delete channel;
    }
  }
  operatorIdSliceIdSliceUIdChannelTimestampListMap.erase(found);
}

// Returns nullptr for an unknown operator or slice; callers hold eventQueueSequencerLock.
std::list<UpstreamSliceEventChannelTimestamp*>* OperatorSliceContainer::replicas(int operatorId, int sliceId) {
  auto op = operatorIdSliceIdSliceUIdChannelTimestampListMap.find(operatorId);
  if (op == operatorIdSliceIdSliceUIdChannelTimestampListMap.end()) return nullptr;
  auto slice = op->second.find(sliceId);
  return slice == op->second.end() ? nullptr : &slice->second;
}

void OperatorSliceContainer::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  base::OperatorSliceContainer::registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  core::lang::Guard guard(eventQueueSequencerLock);
  std::list<UpstreamSliceEventChannelTimestamp*>* list = replicas(operatorId, sliceId);
  if (list == nullptr) return;
  auto same = [sliceUId](UpstreamSliceEventChannelTimestamp* c) { return c->getSliceUId() == sliceUId; };
  // Registering a uid twice leaves the list unchanged but still logs.
  if (std::find_if(list->begin(), list->end(), same) == list->end()) {
    auto* channel = new UpstreamSliceEventChannelTimestamp(operatorId, sliceId, sliceUId);
    UpstreamSliceEventChannelTimestamp::Comparator byUId;
    // upper_bound keeps the list ordered by the comparator and places the new channel after any
    // that compare equal to it. A later equal replica therefore does not displace the current
    // front.
    list->insert(std::upper_bound(list->begin(), list->end(), channel, byUId), channel);
    channelTimestampList.push_back(channel);
  }
  CORV_LOG_DEBUG(logger, "(sliceUId: " << this->sliceUId << ") - Register upstream slice "
                                       << Epochs::upstreamSlice(nodeId, operatorId, sliceId, sliceUId) << " at slice "
                                       << ownSlice());
}

void OperatorSliceContainer::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  base::OperatorSliceContainer::unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  core::lang::Guard guard(eventQueueSequencerLock);
  std::list<UpstreamSliceEventChannelTimestamp*>* list = replicas(operatorId, sliceId);
  if (list == nullptr) return;
  for (auto it = list->begin(); it != list->end(); ++it) {
    if ((*it)->getSliceUId() != sliceUId) continue;
    channelTimestampList.remove(*it);
    delete *it;
    // erase invalidates `it`, hence the break. If the front is removed, the next replica becomes
    // the one whose events process(bufferGC) accepts.
    list->erase(it);
    break;
  }
  CORV_LOG_DEBUG(logger, "(sliceUId: " << this->sliceUId << ") - Unregister upstream slice "
                                       << Epochs::upstreamSlice(nodeId, operatorId, sliceId, sliceUId) << " at slice "
                                       << ownSlice());
}

// Enqueue -------------------------------------------------------------------

int64_t OperatorSliceContainer::closingMinimum() {
  // Only the accepted replica of each upstream slice counts: the others'
  // timestamps advance through accepted events only, so counting them would
  // keep every epoch open while a second replica is registered.
  int64_t minimum = std::numeric_limits<int64_t>::max();
  // Lists without a channel are skipped. For example, fronts at 25 and 13 give 13, so with length
  // 10 the epoch with boundary 10 closes and the one with boundary 20 stays open.
  for (auto& op : operatorIdSliceIdSliceUIdChannelTimestampListMap) {
    for (auto& slice : op.second) {
      if (!slice.second.empty()) minimum = std::min(minimum, slice.second.front()->getTimestamp());
    }
  }
  return minimum;
}

EpochQueue* OperatorSliceContainer::epochFor(int64_t t, int64_t minimum) {
  for (EpochQueue* epoch : eventQueueSequencer) {
    // Epochs are closed before the return test, so every epoch walked past on the way is closed;
    // epochs after the returned one are not visited this time.
    if (epoch->getEpochBoundary() < minimum) {
      epoch->setComplete();
      CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - >> Closed epoch w/ epoch boundary "
                                           << epoch->getEpochBoundary());
    }
    // The boundary is inclusive: with boundaries 10, 20 and 30, t = 20 goes to epoch 20 and t = 21
    // to epoch 30.
    if (epoch->getEpochBoundary() >= t) return epoch;
  }
  // t <= maxEpochBoundary, so neither the step count nor the boundary
  // overflows.
  int64_t newest = eventQueueSequencer.back()->getEpochBoundary();
  // This is a ceiling division: newest 30, t 55 and length 10 give 25/10 = 2, plus 1 = 3 steps,
  // for boundaries 40, 50 and 60.
  int64_t steps = (t - newest) / epochLength + ((t - newest) % epochLength != 0 ? 1 : 0);
  if (steps > Epochs::kMaxCreatedEpochs) {
    CORV_LOG_WARN(logger, "(sliceUId: " << sliceUId << ") - Skipped " << steps - 1
                                        << " empty epochs up to epoch boundary " << newest + steps * epochLength);
    // For example, newest 30, t 20025 and length 10 give 2000 steps. newest moves to 30 + 1999*10
    // = 20020, and the loop appends only 20030.
    newest += (steps - 1) * epochLength;
  }
  do {
    newest += epochLength;
    appendEpoch(newest);
    // Epochs passed on the way that every channel has already left behind
    // are closed at once, as the next walk would close them.
    if (newest < minimum) eventQueueSequencer.back()->setComplete();
  } while (newest < t);
  return eventQueueSequencer.back();
}

void OperatorSliceContainer::process(utils::BufferGC* bufferGC) {
  // Events that arrive before consumption starts are dropped without taking a reference or being
  // counted in.
  if (!startedConsumption.load()) return;
  // This reference belongs to the queue once the event is accepted, and is released at the end
  // when it is not.
  bufferGC->incReferenceCounter();
  int bytes = Epochs::eventBytes(bufferGC);
  // Every event is counted in here, discarded or not.
  countEventIn(bytes);
  Event* event = bufferGC->castAs<Event>();
  int operatorId = event->getOperatorId();
  int upstreamSliceId = event->getSliceId();
  int64_t t = event->getTimestamp();
  bool accepted = false;
  bool over = false;
  {
    core::lang::Guard guard(eventQueueSequencerLock);
    std::list<UpstreamSliceEventChannelTimestamp*>* list = replicas(operatorId, upstreamSliceId);
    // There are four discard cases in turn: no channel for this upstream slice, a copy from a
    // replica that is not the front, a timestamp below the front's last accepted one, and a
    // timestamp beyond every possible boundary. Equal timestamps pass.
    if (list == nullptr || list->empty()) {
      CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << t << " from U-OP ("
                                           << queueLogOperator(operatorId) << "/" << upstreamSliceId
                                           << ") [sequencer] - no channel found!");
    } else if (list->front()->getSliceUId() != event->getSliceUId()) {
      CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << t << " from U-OP ("
                                           << queueLogOperator(operatorId) << "/" << upstreamSliceId
                                           << ") - duplicate");
    } else if (list->front()->getTimestamp() > t) {
      CORV_DEBUG_ONLY(CORV_LOG_ERROR(
          logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << t << " from U-OP ("
                                << queueLogOperator(operatorId) << "/" << upstreamSliceId
                                << ") [sequencer] - TS lower than last seen TS (no monotonic ascending TS)!"));
    } else if (t > maxEpochBoundary) {
      CORV_LOG_WARN(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << t << " from U-OP ("
                                          << Epochs::operatorName(operatorId) << "/" << upstreamSliceId
                                          << ") [sequencer] - no epoch boundary reaches this TS!");
    } else {
      CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - QUEU IN  TS: " << t << " from U-OP ("
                                           << queueLogOperator(operatorId) << "/" << upstreamSliceId
                                           << ") [sequencer]");
      // Set before closingMinimum, so this event's own channel counts with t and the target epoch
      // is never closed by this walk.
      list->front()->setTimestamp(t);
      epochFor(t, closingMinimum())->getQueue()->push_back(bufferGC);
      ++eventQueueSequencerItemCount;
      eventQueueSize += bytes;
      // This is the last accepted timestamp, not that of the oldest queued event.
      eventQueueTimestamp = t;
      accepted = true;
      // Decided under the lock; the report itself waits until the lock is released.
      over = queueWentOverBound(oldestEpochDrainable());
      noteDelivery();
    }
    // Counts each of the four rejection cases.
    if (!accepted) ++discardedEvents;
  }
  if (over) reportQueueBound();
  if (!accepted) utils::BufferGC::unref(bufferGC);
}

int OperatorSliceContainer::discardQueue() {
  // The handles are gathered under the lock and released after it, so the reference releases run
  // outside the spin lock.
  std::vector<utils::BufferGC*> handles;
  bool backInBound;
  {
    core::lang::Guard guard(eventQueueSequencerLock);
    for (EpochQueue* epoch : eventQueueSequencer) {
      handles.insert(handles.end(), epoch->getQueue()->begin(), epoch->getQueue()->end());
      delete epoch;
    }
    eventQueueSequencer.clear();
    // Restores the single epoch the constructor made, with boundary epochLength.
    appendEpoch(epochLength);
    // Every channel starts again, so the events that come next (those the
    // dropped ones were, replayed in order) are taken and close the epochs
    // afresh.
    for (UpstreamSliceEventChannelTimestamp* channel : channelTimestampList) channel->setTimestamp(0);
    eventQueueSequencerItemCount = 0;
    eventQueueSize = 0;
    backInBound = queueCameBackInBound();
  }
  if (backInBound) reportQueueBound();
  for (utils::BufferGC* handle : handles) utils::BufferGC::unref(handle);
  // The count is the number of queued events that were dropped.
  return static_cast<int>(handles.size());
}

// Processing ----------------------------------------------------------------

bool OperatorSliceContainer::mayProcess(EpochQueue*) { return true; }

bool OperatorSliceContainer::process() {
  if (!startedProcessing.load()) return base::ProcessingPass::decline(this);
  // The loop runs with eventQueueSequencerLock held, as processEvent requires; processEvent
  // releases it only around the operator.
  base::ProcessingPass pass(this, eventQueueSequencerLock);
  // Only the oldest epoch is drained. An empty but open oldest epoch stops the pass, and later
  // epochs wait until it closes and is dropped.
  while (pass.getTaken() < processingBatchSize) {
    EpochQueue* oldest = eventQueueSequencer.front();
    if (oldest->getQueue()->empty() || !mayProcess(oldest)) break;
    utils::BufferGC* handle = oldest->getQueue()->front();
    // The event is popped before processEvent releases the lock, so no other pass can take the
    // same event.
    oldest->getQueue()->pop_front();
    pass.took();
    --eventQueueSequencerItemCount;
    // Both counters drop before the lock is released, so the getters never count an event that is
    // being processed.
    eventQueueSize -= Epochs::eventBytes(handle);
    processEvent(handle, oldest->getEpochBoundary());
    // Releases the queue's reference once the operator has run.
    utils::BufferGC::unref(handle);
  }
  bool waiting = processWaiting();
  // The oldest epoch is looked at again: processEvent released the lock.
  EpochQueue* oldest = eventQueueSequencer.front();
  if (oldest->isComplete() && oldest->getQueue()->empty()) {
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - >> Discarded empty and closed epoch w/ epoch boundary "
                                         << oldest->getEpochBoundary() << " - Deterministic snapshot :-)");
    eventQueueSequencer.pop_front();
    delete oldest;
    // A checkpoint point can come only here, when an epoch is dropped, and checkpointPointDue
    // consumes a pending request.
    if (checkpointPointDue(checkpointEpochLength)) reachCheckpointPoint();
  }
  // Work is left when the (new) oldest epoch holds events a pass may take,
  // or is closed and waits for its discard. Waiting for the next enqueue
  // instead would strand those events, and at the end of a stream forever.
  const bool drainable = oldestEpochDrainable();
  return pass.finish(waiting || drainable, drainable);
}

// This type has no work besides its epochs.
bool OperatorSliceContainer::processWaiting() { return false; }

bool OperatorSliceContainer::oldestEpochDrainable() {
  EpochQueue* oldest = eventQueueSequencer.front();
  // A closed oldest epoch counts even when empty, so a pass is still scheduled to drop it.
  return oldest->isComplete() || (!oldest->getQueue()->empty() && mayProcess(oldest));
}

void OperatorSliceContainer::reachCheckpointPoint() {
  // With a single processing task nothing of this slice is inside the
  // operator now. With more, another pass may still be processing an event
  // of the epoch just discarded, so the checkpoint takes the bucket locks
  // (after the epoch lock, as every pass does).
  layer->checkpointNotifierSlice(sliceUId, flowController->getActiveProcessingTasks() > 1);
}

void OperatorSliceContainer::processEvent(utils::BufferGC* bufferGC, int64_t epochBoundary) {
  // Uses the container's epoch lock, so the operator runs outside it and the bucket lock is taken
  // while it is held.
  processEventUnder(&eventQueueSequencerLock, bufferGC, epochBoundary, renumberOutputEvents, Epochs::operatorName);
}

void OperatorSliceContainer::sendEvent(utils::BufferGC* bufferGC) {
  sendCountedEvent(bufferGC, [this](int operatorId) { return queueLogOperator(operatorId); });
}

// Getters -------------------------------------------------------------------

int OperatorSliceContainer::getQueueItemCount() {
  core::lang::Guard guard(eventQueueSequencerLock);
  // The count is narrowed to int for the caller.
  return static_cast<int>(eventQueueSequencerItemCount);
}

int64_t OperatorSliceContainer::getQueueSize() {
  core::lang::Guard guard(eventQueueSequencerLock);
  return eventQueueSize;
}

// Returns the last accepted timestamp, as set by process(bufferGC).
int64_t OperatorSliceContainer::getQueueTimestamp() {
  core::lang::Guard guard(eventQueueSequencerLock);
  return eventQueueTimestamp;
}

int64_t OperatorSliceContainer::getDiscardedEvents() {
  core::lang::Guard guard(eventQueueSequencerLock);
  return discardedEvents;
}

std::list<std::pair<int64_t, bool>> OperatorSliceContainer::getEpochs() {
  std::list<std::pair<int64_t, bool>> epochs;
  core::lang::Guard guard(eventQueueSequencerLock);
  // Copied under the lock, oldest epoch first, with each boundary and whether it is closed.
  for (EpochQueue* epoch : eventQueueSequencer) epochs.emplace_back(epoch->getEpochBoundary(), epoch->isComplete());
  return epochs;
}

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus
