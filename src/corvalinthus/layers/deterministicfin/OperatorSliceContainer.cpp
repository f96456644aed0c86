/*
 * Runs the deterministic merge and sends every output of a processed event through a min-heap of
 * ContainerFinalizer entries ordered by total order number and sequence. processMerged builds a
 * deterministicfin Collector for each event, and that collector's entries reach sendEvent, which
 * queues them under the spin lock and lets one thread at a time drain through releaseDue.
 * releaseDue sends the outputs of the current total order number, drops outputs whose number has
 * passed, and moves to the next number when the current event's end marker reaches the top.
 */
#include "corvalinthus/layers/deterministicfin/OperatorSliceContainer.h"

#include <string>
#include <utility>

#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/deterministicfin/Collector.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {
namespace deterministicfin {

namespace {

// Registers this container's creator under DETERMINISTICFIN while the program starts.
const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(DETERMINISTICFIN);

#ifdef CORVALINTHUS_DEBUG_BUILD
// "TS: <timestamp> / TONo: <n>" of an output entry, "TONo: <n>" of an end
// marker, as the finalizer's trace lines show them.
std::string describe(ContainerFinalizer* entry, bool endMarker) {
  std::string text = "TONo: " + std::to_string(entry->getTotalOrderNo());
  if (endMarker) return text;
  return "TS: " + std::to_string(entry->getBufferGCOut()->castAs<Event>()->getTimestamp()) + " / " + text;
}

// " from U-OP (<operator number>/<slice id>)" of an output.
std::string from(ContainerFinalizer* entry) {
  Event* event = entry->getBufferGCOut()->castAs<Event>();
  return " from U-OP (" + std::to_string(event->getOperatorId()) + "/" + std::to_string(event->getSliceId()) + ")";
}
#endif

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : deterministic::OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl),
      priorityQueueFinalizer(new core::util::PriorityQueue<ContainerFinalizer>(kFinalizerCapacity)),
      finalizerCapacity(kFinalizerCapacity),
      totalOrderNoFinalizer(0),
      endMarker(new utils::BufferGC(nullptr, 0, nullptr)),
      draining(false) {
  logger = core::util::getLogger("corvalinthus.layers.deterministicold.OperatorSliceContainer");
  setOperations(sliceOperations());
}

const SliceOperations& OperatorSliceContainer::sliceOperations() {
  static const SliceOperations table = [] {
    SliceOperations operations = deterministic::OperatorSliceContainer::sliceOperations();
    operations.probePayload = nullptr;
    return operations;
  }();
  return table;
}

OperatorSliceContainer::~OperatorSliceContainer() {
  {
    // Outputs still waiting give back the finalizer's reference; end marker entries hold no
    // reference and are only freed.
    core::lang::Guard guard(priorityQueueFinalizerLock);
    while (!priorityQueueFinalizer->empty()) {
      ContainerFinalizer* entry = priorityQueueFinalizer->pop();
      if (!isEndMarker(entry)) release(entry->getBufferGCOut());
      delete entry;
    }
  }
  // Deleted only after the heap is empty, since marker entries point at it.
  delete endMarker;
}

void OperatorSliceContainer::processMerged(utils::BufferGC* bufferGC, int k, void* state, int64_t totalOrderNo) {
  // k becomes the collector's bucket id.
  Collector collector(layer, this, op, totalOrderNo, bufferGC, endMarker, k);
  runOperatorWith(&collector, bufferGC, state);
}

void OperatorSliceContainer::sendEvent(ContainerFinalizer* entry) {
  core::lang::Guard guard(priorityQueueFinalizerLock);
  const bool marker = isEndMarker(entry);
  // The finalizer's own reference, given back by release when the entry is sent, dropped or
  // destroyed; the end marker is never counted.
  if (!marker) entry->getBufferGCOut()->incReferenceCounter();
  // Grows before the insert when full: at 1024 entries a heap of 2048 is built by popping every
  // entry into it, which keeps their order.
  if (priorityQueueFinalizer->getSize() == finalizerCapacity) {
    finalizerCapacity *= 2;
    std::unique_ptr<core::util::PriorityQueue<ContainerFinalizer>> larger(
        new core::util::PriorityQueue<ContainerFinalizer>(finalizerCapacity));
    while (!priorityQueueFinalizer->empty()) larger->insert(priorityQueueFinalizer->pop());
    priorityQueueFinalizer = std::move(larger);
  }
  priorityQueueFinalizer->insert(entry);
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - QUEU IN  " << describe(entry, marker)
                                       << (marker ? " end marker" : from(entry)) << " [finalizer]");
  // The draining thread looks at the heap again before it stops.
  if (draining) return;
  // draining stays set while releaseDue lets the lock go around sends, so a sendEvent from another
  // thread in that gap only inserts and leaves the release to this thread.
  draining = true;
  releaseDue();
  draining = false;
}

void OperatorSliceContainer::releaseDue() {
  while (!priorityQueueFinalizer->empty()) {
    ContainerFinalizer* top = priorityQueueFinalizer->top();
    const bool topMarker = isEndMarker(top);
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - CHEK OUT " << describe(top, topMarker)
                                         << " vs. TONoFinalizer: " << totalOrderNoFinalizer);
    // Example: with totalOrderNoFinalizer 5, an entry of 4 is dropped, an entry of 6 stops the
    // loop, and the marker of 5 moves the number to 6.
    if (top->getTotalOrderNo() < totalOrderNoFinalizer) {
      // Its event's end marker has passed: an output made too late.
      priorityQueueFinalizer->pop();
      if (!topMarker) {
        CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC OUT " << describe(top, false) << from(top));
        release(top->getBufferGCOut());
      }
      delete top;
    } else if (top->getTotalOrderNo() > totalOrderNoFinalizer) {
      CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - NOOP OUT " << describe(top, topMarker)
                                           << " vs. TONoFinalizer: " << totalOrderNoFinalizer);
      break;
    } else if (topMarker) {
      priorityQueueFinalizer->pop();
      delete top;
      // Each marker advances the number by one, so outputs of later numbers wait until every
      // earlier event has handed in its marker.
      ++totalOrderNoFinalizer;
    } else {
      // Popped before the lock goes, so no other thread can take it; after the unlocked send and
      // release the loop reads the top again, which may have changed meanwhile.
      priorityQueueFinalizer->pop();
      runUnlocked(priorityQueueFinalizerLock, [&] {
        CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - SEND OUT " << describe(top, false) << from(top));
        sendEvent(top->getBufferGCOut());
        release(top->getBufferGCOut());
        delete top;
      });
    }
  }
}

// Read under the lock, but the value may have moved on by the time the caller uses it.
int64_t OperatorSliceContainer::getFinalizerTotalOrderNo() {
  core::lang::Guard guard(priorityQueueFinalizerLock);
  return totalOrderNoFinalizer;
}

int OperatorSliceContainer::getFinalizerSize() {
  core::lang::Guard guard(priorityQueueFinalizerLock);
  return priorityQueueFinalizer->getSize();
}

}  // namespace deterministicfin
}  // namespace layers
}  // namespace corvalinthus
