/*
 * Keeps, for one downstream slice, the queued event copies (one reference each), the sequence
 * numbers of copies whose events are still joining, and the highest acknowledged timestamp per
 * bucket. append queues and numbers copies, joined and joinedBefore track joining, and
 * acknowledge, also reached through setMaxTimestamp, prunes the front.
 */
#include "corvalinthus/layers/SliceLog.h"

#include <algorithm>

#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {

LayerLogging::SliceLog::SliceLog(int downstreamOperatorId, int downstreamSliceId, int localSliceUId)
    : logger(core::util::getLogger("corvalinthus.layers.LayerLogging.SliceLog")),
      downstreamOperatorId(downstreamOperatorId),
      downstreamSliceId(downstreamSliceId),
      localSliceUId(localSliceUId) {}

// Releases the reference append took for each copy still queued; a copy is deleted only when that
// was its last reference.
LayerLogging::SliceLog::~SliceLog() {
  for (utils::BufferGC* copy : eventQueue) {
    if (copy->decReferenceCounterAndTryToGarbageCollect()) delete copy;
  }
}

namespace {

// The position of the copy's bucket, false when there is none.
bool positionOf(const std::map<int, int64_t>& positions, utils::BufferGC* copy, int64_t* position) {
  auto own = positions.find(copy->castAs<Event>()->getBucketId());
  // A bucket without its own entry falls back to the kEveryBucket position, which is how
  // setMaxTimestamp covers every bucket.
  if (own == positions.end()) own = positions.find(LayerLogging::SliceLog::kEveryBucket);
  if (own == positions.end()) return false;
  *position = own->second;
  return true;
}

}  // namespace

void LayerLogging::SliceLog::setMaxTimestamp(int64_t timestamp) {
  acknowledge(std::map<int, int64_t>{{kEveryBucket, timestamp}});
}

int64_t LayerLogging::SliceLog::append(utils::BufferGC* copy) {
  core::lang::Guard guard(eventQueueLock);
  copy->incReferenceCounter();
  eventQueue.push_back(copy);
  // The number handed out is the count before the increment: the first append returns 0 and leaves
  // appended at 1.
  joining.push_back(appended);
  return appended++;
}

void LayerLogging::SliceLog::joined(int64_t sequence) {
  core::lang::Guard guard(eventQueueLock);
  auto found = std::find(joining.begin(), joining.end(), sequence);
  // A sequence not in the list, such as one already joined, changes nothing.
  if (found != joining.end()) joining.erase(found);
}

bool LayerLogging::SliceLog::joinedBefore(int64_t sequence) {
  core::lang::Guard guard(eventQueueLock);
  for (int64_t on : joining) {
    // Any copy still joining with a smaller number blocks: with {3, 7} joining, joinedBefore(5) is
    // false and joinedBefore(3) is true.
    if (on < sequence) return false;
  }
  return true;
}

bool LayerLogging::SliceLog::after(const std::map<int, int64_t>& positions, utils::BufferGC* copy) {
  int64_t position = 0;
  // No position means not seen; a timestamp equal to the position counts as seen.
  return !positionOf(positions, copy, &position) || copy->castAs<Event>()->getTimestamp() > position;
}

void LayerLogging::SliceLog::acknowledge(const std::map<int, int64_t>& positions) {
  core::lang::Guard guard(eventQueueLock);
  bool raised = false;
  for (const auto& position : positions) {
    auto stored = acknowledged.find(position.first);
    // Only a strictly higher value is stored, so a repeated or lower acknowledgement leaves raised
    // false and skips pruning.
    if (stored != acknowledged.end() && stored->second >= position.second) continue;
    acknowledged[position.first] = position.second;
    raised = true;
  }
  while (raised && !eventQueue.empty()) {
    utils::BufferGC* copy = eventQueue.front();
    int64_t logged = copy->castAs<Event>()->getTimestamp();
    int64_t position = 0;
    // Pruning stops at the first copy not below its bucket's position, and copies behind it wait
    // for a later acknowledgement; with position 10, a copy at 10 stays.
    if (!positionOf(acknowledged, copy, &position) || logged >= position) break;
    CORV_LOG_TRACE(logger, "PRUNNING  TS: " << logged << " for operator "
                                            << Directory::getInstance()->getOperatorName(downstreamOperatorId)
                                            << " sliceId: " << downstreamSliceId);
    eventQueue.pop_front();
    if (copy->decReferenceCounterAndTryToGarbageCollect()) delete copy;
  }
}

}  // namespace layers
}  // namespace corvalinthus
