/*
 * Gives the default behaviour of a timestamp that records nothing: registrations and setters are
 * ignored, every timestamp reads as 0, isLower is false, serialize yields null and compareTo
 * reports equal. Two protected helpers let the serializing forms wrap an encoded blob in a new
 * buffer and read a buffer's bytes back.
 */
#include "corvalinthus/layers/StateTimestamp.h"

#include <cstring>

#include "corvalinthus/Buffer.h"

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
  // False, so no event is treated as already held in the state.
  return false;
}

Buffer* StateTimestamp::serialize() { return nullptr; }

void StateTimestamp::deserialize(Buffer* buffer) {}

void StateTimestamp::onReleaseBuffer(void* buf) {}

Buffer* StateTimestamp::newBlobBuffer(const std::string& blob) {
  char* bytes = new char[blob.size()];
  // The copy has exactly blob.size() bytes from new[], matching the array delete that frees
  // serialized arrays.
  std::memcpy(bytes, blob.data(), blob.size());
  return new Buffer(bytes, static_cast<int>(blob.size()));
}

void StateTimestamp::bufferBytes(Buffer* buffer, const void** data, size_t* size) {
  // A negative size is treated like a null buffer, with data null and size 0, so the reader sees
  // no bytes.
  if (buffer == nullptr || buffer->getSize() < 0) {
    *data = nullptr;
    *size = 0;
    return;
  }
  *data = buffer->getData();
  *size = static_cast<size_t>(buffer->getSize());
}

int StateTimestamp::compareTo(StateTimestamp* stateTimestamp) { return 0; }

}  // namespace corvalinthus
