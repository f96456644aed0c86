#include "corvalinthus/layers/StateTimestamp.h"

namespace corvalinthus {

StateTimestamp::StateTimestamp() {}

StateTimestamp::~StateTimestamp() {}

void StateTimestamp::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {}

void StateTimestamp::unregisterUpstreamOperator(int operatorId) {}

void StateTimestamp::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {}

void StateTimestamp::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {}

int64_t StateTimestamp::getMaxTimestamp() { return 0; }

int64_t StateTimestamp::getTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId) { return 0; }

int64_t StateTimestamp::getTimestampMax(int operatorId, int sliceId, int bucketId) { return 0; }

void StateTimestamp::setTimestamp(int operatorId, int sliceId, int sliceUId, int bucketId, int64_t timestamp) {}

void StateTimestamp::setTimestampMax(int operatorId, int sliceId, int bucketId, int64_t timestamp) {}

void StateTimestamp::setTimestampOnlyIfNotSetYet(int operatorId, int sliceId, int sliceUId, int bucketId,
                                                 int64_t timestamp) {}

void StateTimestamp::setTimestamp(int64_t timestamp) {}

bool StateTimestamp::isLower(int operatorId, int sliceId, int sliceUId, int bucketId, int64_t timestamp) {
  return false;
}

void StateTimestamp::onReleaseBuffer(void* buf) {}

int StateTimestamp::compareTo(StateTimestamp* stateTimestamp) { return 0; }

}  // namespace corvalinthus
