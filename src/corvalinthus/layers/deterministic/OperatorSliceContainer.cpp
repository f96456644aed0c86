/*
 * Merges the events of every registered upstream channel into one processing order taken from the
 * event headers. Delivered events enter through process(BufferGC*), which files each on the
 * channel of its origin operator, slice and bucket. The sequencer, a heap of the non-empty
 * channels ordered by their front events, then yields them one at a time through takeNext. Merge
 * passes (process()) take events only while every channel counts as ready, flushQueue takes them
 * all regardless, and discardQueue drops them all unprocessed. Each taken event is processed
 * before its queue reference is released.
 */
#include "corvalinthus/layers/deterministic/OperatorSliceContainer.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "ControlMessage.pb.h"
#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "core/util/StopWatch.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/base/ProcessingPass.h"
#include "corvalinthus/layers/deterministic/Collector.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {
namespace deterministic {

namespace {

// Registers this container type with the factory for the DETERMINISTIC layer type during static
// initialization; the flag itself is never read.
const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(DETERMINISTIC);

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : QueuedSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl),
      readyChannelsThreshold(0),
      readyChannelsCounter(0),
      priorityQueueSequencer(new core::util::PriorityQueue<Channel>(kSequencerCapacity)),
      sequencerCapacity(kSequencerCapacity),
      eventQueueItemCount(0),
      totalOrderNoSequencer(0),
      discardedEvents(0) {
  logger = core::util::getLogger("corvalinthus.layers.deterministic.OperatorSliceContainer");
  // Installs the shared table so this type's discard, flush and probe hooks replace the inherited
  // entries.
  setOperations(sliceOperations());
}

const SliceOperations& OperatorSliceContainer::sliceOperations() {
  // Built on first use only; a function-local static is initialized exactly once even when
  // containers are constructed concurrently, and every container shares the same table.
  static const SliceOperations table = [] {
    SliceOperations operations = QueuedSliceContainer::sliceOperations();
    operations.discardQueue = SliceOperations::member<&OperatorSliceContainer::discardQueue>;
    operations.flushQueue = SliceOperations::member<&OperatorSliceContainer::flushQueue>;
    operations.probePayload = SliceOperations::member<&OperatorSliceContainer::queueSizePayload>;
    return operations;
  }();
  return table;
}

OperatorSliceContainer::~OperatorSliceContainer() {
  core::lang::Guard guard(eventQueueLock);
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Discarded " << discardedEvents
                                       << " duplicated/obsolete events");
  // Empties the sequencer first, so it holds no pointers to the channels that the map clear below
  // destroys.
  priorityQueueSequencer->clear();
  // Collects every queued reference, oldest first per channel, so purgeQueued disposes of them
  // without the operator ever seeing them.
  std::deque<utils::BufferGC*> queued;
  for (auto& byOperator : operatorIdSliceIdBucketIdChannelQueueMap) {
    for (auto& bySlice : byOperator.second) {
      for (auto& channel : bySlice) {
        while (channel->size() > 0) {
          queued.push_back(channel->front());
          channel->pop();
        }
      }
    }
  }
  operatorIdSliceIdBucketIdChannelQueueMap.clear();
  eventQueueItemCount = 0;
  purgeQueued(&queued);
}

void OperatorSliceContainer::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {
  // The base registration runs before the lock is taken, and it also runs on a repeated
  // registration that returns just below.
  QueuedSliceContainer::registerUpstreamOperator(operatorId, slicesCount, bucketCount);
  core::lang::Guard guard(eventQueueLock);
  if (operatorIdSliceIdBucketIdChannelQueueMap.count(operatorId) != 0) return;
  // Negative counts are treated as zero: such an operator gets an entry with no channels and adds
  // nothing to the threshold.
  slicesCount = std::max(slicesCount, 0);
  bucketCount = std::max(bucketCount, 0);
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Register upstream operator " << operatorName(operatorId)
                                       << " at slice (" << operatorName(layer->getOperatorId()) << "/" << sliceId
                                       << "/" << sliceUId << ")");
  auto& slices = operatorIdSliceIdBucketIdChannelQueueMap[operatorId];
  slices.resize(slicesCount);
  for (int s = 0; s < slicesCount; ++s) {
    for (int b = 0; b < bucketCount; ++b) slices[s].emplace_back(new Channel(operatorId, s, b));
  }
  // A merge pass needs every channel ready, so each new channel raises the threshold; 3 slices
  // with 2 buckets add 6.
  readyChannelsThreshold += slicesCount * bucketCount;
  operatorIdpropertiesMap[operatorId] = OperatorProperties{slicesCount, bucketCount};
  // With capacity 1024 and the threshold reaching 1500, the new capacity is max(1500, 2048) =
  // 2048. The new heap starts empty, so it is refilled from the non-empty channels.
  if (readyChannelsThreshold > sequencerCapacity) {
    sequencerCapacity = std::max(readyChannelsThreshold, 2 * sequencerCapacity);
    priorityQueueSequencer.reset(new core::util::PriorityQueue<Channel>(sequencerCapacity));
    updateChannelPriorityQueue();
  }
}

void OperatorSliceContainer::unregisterUpstreamOperator(int operatorId) {
  // The base call runs first and outside the lock; handles gathered in dropped are released only
  // at the end, after the lock is given up.
  QueuedSliceContainer::unregisterUpstreamOperator(operatorId);
  std::vector<utils::BufferGC*> dropped;
  core::lang::Guard guard(eventQueueLock);
  auto entry = operatorIdSliceIdBucketIdChannelQueueMap.find(operatorId);
  if (entry == operatorIdSliceIdBucketIdChannelQueueMap.end()) return;
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Unregister upstream operator " << operatorName(operatorId)
                                       << " at slice (" << operatorName(layer->getOperatorId()) << "/" << sliceId
                                       << "/" << sliceUId << ")");
  // The counts come from registration, so the threshold falls by exactly what registration added.
  const OperatorProperties& properties = operatorIdpropertiesMap[operatorId];
  readyChannelsThreshold -= properties.slicesCount * properties.bucketCount;
  for (auto& bySlice : entry->second) {
    for (auto& channel : bySlice) {
      // A ready channel that leaves must leave the counter too; otherwise the counter could no
      // longer equal the reduced threshold once all remaining channels are ready.
      if (channel->isReportedReady()) --readyChannelsCounter;
      while (channel->size() > 0) {
        utils::BufferGC* handle = channel->front();
        channel->pop();
        --eventQueueItemCount;
        eventQueueSize -= eventBytes(handle);
        dropped.push_back(handle);
      }
    }
  }
  operatorIdpropertiesMap.erase(operatorId);
  operatorIdSliceIdBucketIdChannelQueueMap.erase(entry);
  // Pointers to the erased channels must leave the sequencer before it is read again.
  updateChannelPriorityQueue();
  // With fewer channels, the remaining ones may now all be ready, so the bound is rechecked. The
  // report and the releases wait until guard.release has dropped the lock.
  const bool back = queueCameBackInBound(mergeReady());
  guard.release();
  if (back) reportQueueBound();
  for (utils::BufferGC* handle : dropped) release(handle);
}

void OperatorSliceContainer::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  QueuedSliceContainer::registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  // Passes the replica registration to every bucket channel of that slice; an unknown operator or
  // slice id changes nothing.
  forEachBucketChannel(operatorId, sliceId,
                       [&](Channel* channel) { channel->registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId); });
}

void OperatorSliceContainer::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  QueuedSliceContainer::unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  forEachBucketChannel(operatorId, sliceId, [&](Channel* channel) {
    channel->unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  });
}

void OperatorSliceContainer::forEachBucketChannel(int operatorId, int sliceId,
                                                  const std::function<void(Channel*)>& apply) {
  // The lock stays held while apply runs on each channel.
  core::lang::Guard guard(eventQueueLock);
  auto entry = operatorIdSliceIdBucketIdChannelQueueMap.find(operatorId);
  if (entry != operatorIdSliceIdBucketIdChannelQueueMap.end() && sliceId >= 0 &&
      sliceId < static_cast<int>(entry->second.size())) {
    for (auto& channel : entry->second[sliceId]) apply(channel.get());
  }
}

OperatorSliceContainer::Channel* OperatorSliceContainer::findChannel(Event* event) {
  // Returns null for an unregistered operator and for any slice or bucket id out of range,
  // negative ones included; enqueue counts such events as discarded.
  auto entry = operatorIdSliceIdBucketIdChannelQueueMap.find(event->getOperatorId());
  if (entry == operatorIdSliceIdBucketIdChannelQueueMap.end()) return nullptr;
  const int s = event->getSliceId();
  const int b = event->getBucketId();
  if (s < 0 || s >= static_cast<int>(entry->second.size())) return nullptr;
  if (b < 0 || b >= static_cast<int>(entry->second[s].size())) return nullptr;
  return entry->second[s][b].get();
}

void OperatorSliceContainer::process(utils::BufferGC* bufferGC) {
  // Before consumption starts, the event is ignored without being counted or given a reference.
  if (!startedConsumption.load()) return;
  // This is the queue's own reference; when the event is not queued, the release below gives it
  // back.
  bufferGC->incReferenceCounter();
  Event* event = bufferGC->castAs<Event>();
  const int bytes = eventBytes(bufferGC);
  countEventIn(bytes);
  bool queued = false;
  bool over = false;
  {
    core::lang::Guard guard(eventQueueLock);
    queued = enqueue(bufferGC, event, bytes, &over);
  }
  // The bound is reported only after the lock is dropped.
  if (over) reportQueueBound();
  // A dropped event may be the last reference, and its deletion does not
  // belong under the spin lock.
  if (!queued) release(bufferGC);
}

bool OperatorSliceContainer::enqueue(utils::BufferGC* bufferGC, Event* event, int bytes, bool* over) {
  Channel* channel = findChannel(event);
  if (channel == nullptr) {
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << event->getTimestamp() << " from U-OP "
                                         << origin(event) << " [sequencer] - no channel found!");
    ++discardedEvents;
    return false;
  }
  // An event whose timestamp is not above the channel's newest one is dropped. With the newest at
  // 10, another replica's copy at 10 is dropped and 11 is queued. An empty channel accepts any
  // timestamp.
  if (channel->back() != nullptr && channel->back()->castAs<Event>()->getTimestamp() >= event->getTimestamp()) {
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << event->getTimestamp() << " from U-OP "
                                         << origin(event) << " [sequencer] - ts: " << event->getTimestamp()
                                         << " vs. ts: " << channel->back()->castAs<Event>()->getTimestamp());
    ++discardedEvents;
    return false;
  }
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - QUEU IN  TS: " << event->getTimestamp() << " from U-OP "
                                       << origin(event) << " [sequencer]");
  ++eventQueueItemCount;
  eventQueueSize += bytes;
  eventQueueTimestamp = event->getTimestamp();
  channel->addToQueue(bufferGC);
  // Only a channel going from empty to one event is missing from the heap. Adding behind a front
  // that is already there leaves the heap order unchanged, so no rebuild is needed then.
  if (channel->size() == 1) updateChannelPriorityQueue();
  // The channel's flag decides whether this addition makes it count as ready.
  if (channel->getReady1ReportFlag()) ++readyChannelsCounter;
  *over = queueWentOverBound(mergeReady());
  noteDelivery();
  return true;
}

void OperatorSliceContainer::updateChannelPriorityQueue() {
  // Rebuilt from scratch at one insert per non-empty channel. Empty channels stay out because the
  // heap orders channels by their front event.
  priorityQueueSequencer->clear();
  for (auto& byOperator : operatorIdSliceIdBucketIdChannelQueueMap) {
    for (size_t s = 0; s < byOperator.second.size(); ++s) {
      for (auto& channel : byOperator.second[s]) {
        if (channel->size() == 0) continue;
        CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - Adding channel from U-OP ("
                                             << operatorName(byOperator.first) << "/" << s << ") [sequencer]");
        priorityQueueSequencer->insert(channel.get());
      }
    }
  }
}

utils::BufferGC* OperatorSliceContainer::takeNext() {
  // The top is the channel whose front event comes first by Event::compare.
  Channel* channel = priorityQueueSequencer->top();
  utils::BufferGC* handle = channel->front();
  channel->pop();
  // When this pop leaves the channel no longer ready, its flag reports that and the counter drops.
  if (channel->getReady2ReportFlag()) --readyChannelsCounter;
  // The new front may order after other channels, so the top is resifted. An emptied channel has
  // no front and leaves the heap through a rebuild.
  if (channel->size() > 0) {
    priorityQueueSequencer->adjustTop();
  } else {
    updateChannelPriorityQueue();
  }
  --eventQueueItemCount;
  eventQueueSize -= eventBytes(handle);
  return handle;
}

bool OperatorSliceContainer::process() {
  // Before processing starts, the pass is declined and no event is taken.
  if (!startedProcessing.load()) return base::ProcessingPass::decline(this);
  base::ProcessingPass pass(this, eventQueueLock);
  // A point a synchronisation asked for comes at once: this type counts no
  // events queued for it to wait on.
  checkRequestedCheckpointPoint(0);
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - Ready channels counter: " << readyChannelsCounter
                                       << " - threshold: " << readyChannelsThreshold);
  bool moreWork = false;
  // With 4 channels all ready, the first take whose channel then reports itself not ready drops
  // the counter to 3 and ends the loop; the batch size also ends it.
  if (!priorityQueueSequencer->empty()) {
    // Every channel ready means every channel holds two events or more, so
    // the channel an event is taken from never runs empty here.
    while (readyChannelsCounter == readyChannelsThreshold && pass.getTaken() < processingBatchSize &&
           !priorityQueueSequencer->empty()) {
      utils::BufferGC* handle = takeNext();
      pass.took();
      // The queue's reference is released only after the operator has handled the event.
      processEvent(handle);
      release(handle);
    }
    // True asks for another pass, as when the batch size stopped the loop while every channel was
    // still ready.
    moreWork = readyChannelsCounter == readyChannelsThreshold;
  }
  return pass.finish(moreWork, mergeReady());
}

void OperatorSliceContainer::flushQueue() {
  const int64_t startMicros = core::util::StopWatch::getTimestamp();
  int64_t taken = 0;
  bool back;
  {
    core::lang::Guard guard(eventQueueLock);
    // Readiness is ignored here, so each channel's newest event, which a merge pass holds back, is
    // processed too.
    while (!priorityQueueSequencer->empty()) {
      utils::BufferGC* handle = takeNext();
      ++taken;
      processEvent(handle);
      release(handle);
    }
    back = queueCameBackInBound(mergeReady());
  }
  if (back) reportQueueBound();
  // The pass statistics get the elapsed microseconds and the number of events taken.
  countProcessingPass(core::util::StopWatch::getTimestamp() - startMicros, taken);
}

int OperatorSliceContainer::discardQueue() {
  std::vector<utils::BufferGC*> handles;
  bool backInBound;
  {
    core::lang::Guard guard(eventQueueLock);
    // Emptied channels accept any timestamp again, as the replay needs.
    while (!priorityQueueSequencer->empty()) handles.push_back(takeNext());
    // Nothing is queued any more, whatever takeNext counted down.
    eventQueueSize = 0;
    backInBound = queueCameBackInBound();
  }
  if (backInBound) reportQueueBound();
  // The references are released after the lock is dropped, since a release may delete the event.
  // The count returned is the number of events dropped unprocessed.
  for (utils::BufferGC* handle : handles) release(handle);
  return static_cast<int>(handles.size());
}

bool OperatorSliceContainer::mergeReady() {
  // An empty sequencer is never ready, even when a zero threshold equals a zero counter because
  // nothing is registered.
  return !priorityQueueSequencer->empty() && readyChannelsCounter == readyChannelsThreshold;
}

bool OperatorSliceContainer::alreadyApplied(int k, Event* event) {
  // coveredByState judges the event against bucket k's state timestamp.
  if (!coveredByState(k, event)) return false;
  ++discardedEvents;
  return true;
}

void OperatorSliceContainer::processAdmitted(utils::BufferGC* bufferGC, void* state, int k) {
  // Post-increment under the lock, so numbers start at 0 and follow the order in which events are
  // admitted.
  const int64_t totalOrderNo = totalOrderNoSequencer++;
  // The operator runs with the lock released, so deliveries and other passes may proceed
  // meanwhile.
  outsideQueueLock(k, [&] { processMerged(bufferGC, k, state, totalOrderNo); });
}

void OperatorSliceContainer::processMerged(utils::BufferGC* bufferGC, int k, void* state, int64_t totalOrderNo) {
  // The collector lives on the stack for this one event and takes the bucket k as its bucket id.
  Collector collector(layer, this, op, totalOrderNo, bufferGC, k);
  runOperatorWith(&collector, bufferGC, state);
}

int OperatorSliceContainer::getQueueItemCount() {
  core::lang::Guard guard(eventQueueLock);
  // Read under the lock, since the counters change on delivery and processing threads.
  return eventQueueItemCount;
}

int64_t OperatorSliceContainer::getDiscardedEvents() {
  core::lang::Guard guard(eventQueueLock);
  return discardedEvents;
}

int64_t OperatorSliceContainer::getTotalOrderNo() {
  core::lang::Guard guard(eventQueueLock);
  // This is the next number to hand out, which equals the number of events admitted so far.
  return totalOrderNoSequencer;
}

OperatorSliceContainer::QueueSizeMap OperatorSliceContainer::getQueueSizeMap() {
  QueueSizeMap sizes;
  core::lang::Guard guard(eventQueueLock);
  for (auto& byOperator : operatorIdSliceIdBucketIdChannelQueueMap) {
    for (auto& bySlice : byOperator.second) {
      for (auto& channel : bySlice) {
        // Keyed by the channel's own ids; getSizeVector supplies each replica's count of queued
        // events.
        sizes[byOperator.first][channel->getSliceId()][channel->getBucketId()] = channel->getSizeVector();
      }
    }
  }
  return sizes;
}

void OperatorSliceContainer::queueSizePayload(std::string* payload) {
  DeterministicMetricMessage metrics;
  // getQueueSizeMap takes and releases the lock itself, so the message is built from its copy
  // without the lock.
  for (auto& byOperator : getQueueSizeMap()) {
    for (auto& bySlice : byOperator.second) {
      for (auto& byBucket : bySlice.second) {
        for (auto& byReplica : byBucket.second) {
          DeterministicMetricMessage::QueueStateTriple* triple = metrics.add_qsvector();
          triple->set_operatorid(byOperator.first);
          triple->set_sliceid(bySlice.first);
          triple->set_bucketid(byBucket.first);
          triple->set_sliceuid(byReplica.first);
          triple->set_size(byReplica.second);
        }
      }
    }
  }
  *payload = metrics.SerializeAsString();
}

}  // namespace deterministic
}  // namespace layers
}  // namespace corvalinthus
