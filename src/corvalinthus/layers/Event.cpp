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

// The record of a block the event makes itself, with the block's N bytes
// inside it: block and record are one pooled allocation, released together
// when the block's last view goes. The first 64 bytes (a header) are zero.
template <int N>
class InlineRecord : public utils::MemoryRecord {
 public:
  InlineRecord() : utils::MemoryRecord(bytes) { std::memset(bytes, 0, EventMetadata::kSize); }

 private:
  alignas(16) unsigned char bytes[N];
};

// Payloads up to this size share one block with their header.
const int kInlinePayload = 128;

// A zero-filled header block of its own.
utils::BufferGC* newHeader() {
  utils::MemoryRecord* record = new InlineRecord<EventMetadata::kSize>();
  return referencedView(record->getBuffer(), EventMetadata::kSize, record);
}

// A small payload right behind its zero-filled header, in one block.
utils::MemoryRecord* newHeaderAndPayload(int size) {
  if (size <= 64) return new InlineRecord<EventMetadata::kSize + 64>();
  return new InlineRecord<EventMetadata::kSize + kInlinePayload>();
}

void release(utils::BufferGC* view) {
  if (view->decReferenceCounterAndTryToGarbageCollect()) delete view;
}

}  // namespace

// Sizes are checked before anything is allocated or referenced, so a
// rejected event leaves no block behind and no record counted.

Event::Event(int size) {
  checkSize(size);
  if (size <= kInlinePayload) {
    // Header and payload are two views of one block, counting on its record.
    utils::MemoryRecord* record = newHeaderAndPayload(size);
    char* block = static_cast<char*>(record->getBuffer());
    adoptHeader(referencedView(block, EventMetadata::kSize, record));
    payload = block + EventMetadata::kSize;
    bufferGCPayload = referencedView(payload, size, record);
    return;
  }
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
