#include "corvalinthus/layers/Event.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "core/lang/RuntimeException.h"
#include "corvalinthus/utils/MemoryRecordUser.h"

namespace corvalinthus {
namespace layers {

namespace {

void checkSize(int size) {
  if (size < 0) throw new core::lang::RuntimeException("Event: negative payload size " + std::to_string(size));
}

// A view with the one reference its event holds.
utils::BufferGC* referencedView(void* buf, int size, utils::MemoryRecord* record) {
  utils::BufferGC* view = new utils::BufferGC(buf, size, record);
  view->incReferenceCounter();
  return view;
}

// The record of a header the event makes itself, with the 64 zero-filled
// bytes inside it: header and record are one pooled block, released together
// when the last view of the header goes.
class HeaderRecord : public utils::MemoryRecord {
 public:
  HeaderRecord() : utils::MemoryRecord(bytes) { std::memset(bytes, 0, sizeof bytes); }

 private:
  unsigned char bytes[EventMetadata::kSize];
};

// A zero-filled header block of its own.
utils::BufferGC* newHeader() {
  HeaderRecord* record = new HeaderRecord();
  return referencedView(record->getBuffer(), EventMetadata::kSize, record);
}

void release(utils::BufferGC* view) {
  if (view->decReferenceCounterAndTryToGarbageCollect()) delete view;
}

}  // namespace

// Sizes are checked before anything is allocated or referenced, so a
// rejected event leaves no block behind and no record counted.

Event::Event(int size) {
  checkSize(size);
  char* block = new char[size];
  bufferGCPayload = referencedView(block, size, new utils::MemoryRecordSystem(block, utils::MemoryRecordSystem::kArray));
  payload = block;
  adoptHeader(newHeader());
}

Event::Event(void* buf, int size, std::shared_ptr<Operator> op) {
  checkSize(size);
  bufferGCPayload =
      referencedView(buf, size, new utils::MemoryRecordUser(buf, std::move(op), utils::MemoryRecordUser::kEventBuffer));
  payload = buf;
  adoptHeader(newHeader());
}

Event::Event(void* bufMetadata, void* bufPayload, int size, utils::MemoryRecord* memoryRecord) {
  checkSize(size);
  adoptHeader(referencedView(bufMetadata, EventMetadata::kSize, memoryRecord));
  bufferGCPayload = referencedView(bufPayload, size, memoryRecord);
  payload = bufPayload;
}

Event::Event(utils::BufferGC* bufferGCMetadata, utils::BufferGC* bufferGCPayload) {
  bufferGCMetadata->incReferenceCounter();
  adoptHeader(bufferGCMetadata);
  bufferGCPayload->incReferenceCounter();
  this->bufferGCPayload = bufferGCPayload;
  payload = bufferGCPayload->getData();
}

Event::Event(utils::BufferGC* bufferGCPayload) {
  bufferGCPayload->incReferenceCounter();
  this->bufferGCPayload = bufferGCPayload;
  payload = bufferGCPayload->getData();
  adoptHeader(newHeader());
}

Event::~Event() {
  release(bufferGCMetadata);
  release(bufferGCPayload);
}

void Event::adoptHeader(utils::BufferGC* view) {
  bufferGCMetadata = view;
  metadata = EventMetadata::at(view->getData());
}

}  // namespace layers
}  // namespace corvalinthus
