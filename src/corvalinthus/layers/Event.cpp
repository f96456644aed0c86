#include "corvalinthus/layers/Event.h"

#include <cstdlib>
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

// A zero-filled header block of its own, freed with free().
utils::BufferGC* newHeader() {
  void* block = calloc(1, EventMetadata::kSize);
  if (block == nullptr) throw std::bad_alloc();
  return referencedView(block, EventMetadata::kSize,
                        new utils::MemoryRecordSystem(block, utils::MemoryRecordSystem::kMalloc));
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
