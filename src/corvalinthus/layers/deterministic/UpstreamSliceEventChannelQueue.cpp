#include "corvalinthus/layers/deterministic/UpstreamSliceEventChannelQueue.h"

#include "corvalinthus/layers/deterministic/Event.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {
namespace deterministic {

namespace {

const layers::Event* eventOf(utils::BufferGC* bufferGC) { return bufferGC->castAs<layers::Event>(); }

}  // namespace

UpstreamSliceEventChannelQueue::UpstreamSliceEventChannelQueue(int operatorId, int sliceId, int bucketId)
    : operatorId(operatorId),
      sliceId(sliceId),
      bucketId(bucketId),
      hasThreshold(false),
      checkIsReadyFlag(false),
      checkIsNotReadyFlag(false) {}

UpstreamSliceEventChannelQueue::~UpstreamSliceEventChannelQueue() {}

void UpstreamSliceEventChannelQueue::registerUpstreamSlice(int, int, int, int sliceUId) { queueSize[sliceUId] = 0; }

void UpstreamSliceEventChannelQueue::unregisterUpstreamSlice(int, int, int, int sliceUId) {
  queueSize.erase(sliceUId);
}

void UpstreamSliceEventChannelQueue::addToQueue(utils::BufferGC* bufferGC) {
  eventQueue.push_back(bufferGC);
  if (eventQueue.size() > 1) hasThreshold = true;
  ++queueSize[eventOf(bufferGC)->getSliceUId()];
}

utils::BufferGC* UpstreamSliceEventChannelQueue::front() const {
  return eventQueue.empty() ? nullptr : eventQueue.front();
}

utils::BufferGC* UpstreamSliceEventChannelQueue::back() const {
  return eventQueue.empty() ? nullptr : eventQueue.back();
}

void UpstreamSliceEventChannelQueue::pop() {
  if (eventQueue.empty()) return;
  // A replica unregistered while its events were queued has no entry left;
  // its events leave without bringing the entry back.
  auto entry = queueSize.find(eventOf(eventQueue.front())->getSliceUId());
  if (entry != queueSize.end()) --entry->second;
  eventQueue.pop_front();
  if (eventQueue.size() <= 1) hasThreshold = false;
}

int UpstreamSliceEventChannelQueue::compareTo(UpstreamSliceEventChannelQueue* other) {
  int result = Event::compare(eventOf(front()), eventOf(other->front()));
  if (result == 0) result = Event::order(operatorId, other->operatorId);
  if (result == 0) result = Event::order(sliceId, other->sliceId);
  if (result == 0) result = Event::order(bucketId, other->bucketId);
  return result;
}

bool UpstreamSliceEventChannelQueue::getReady1ReportFlag() {
  if (!hasThreshold || checkIsReadyFlag) return false;
  checkIsReadyFlag = true;
  checkIsNotReadyFlag = false;
  return true;
}

bool UpstreamSliceEventChannelQueue::getReady2ReportFlag() {
  // Only a change that was counted is withdrawn: a flush also pops channels
  // that never held two events, and those were never counted ready.
  if (hasThreshold || checkIsNotReadyFlag || !checkIsReadyFlag) return false;
  checkIsNotReadyFlag = true;
  checkIsReadyFlag = false;
  return true;
}

}  // namespace deterministic
}  // namespace layers
}  // namespace corvalinthus
