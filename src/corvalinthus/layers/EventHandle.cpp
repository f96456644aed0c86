#include "corvalinthus/layers/EventHandle.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/lang/RuntimeException.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/EventMetadata.h"
#include "corvalinthus/utils/BufferPool.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"
#include "corvalinthus/utils/MemoryRecordUser.h"

namespace corvalinthus {
namespace layers {

namespace {

struct Block;
struct EventBlock;

// The handle's view; deleting it gives its part of the block back. The view
// keeps no count of its own: its references are the record's, so each
// costs one atomic operation, not one on the view and one on the record.
// (The record's count also holds the references of the block's other
// views and of events that forward a payload inside the block.)
class SharedView : public utils::BufferGC {
 public:
  SharedView(void* event, int size, utils::MemoryRecord* record) : utils::BufferGC(event, size, record) {}
  static void operator delete(void* view, std::size_t);

  void incReferenceCounter() override { getMemoryRecord()->incReferenceCounter(); }
  void decReferenceCounter() override { getMemoryRecord()->decReferenceCounter(); }
  bool decReferenceCounterAndTryToGarbageCollect() override {
    utils::MemoryRecord* record = getMemoryRecord();
    if (!record->decReferenceCounterAndCanBeGarbageCollected()) return false;
    // The last reference: no other thread holds the view any more, and the
    // caller deletes it.
    deleteRecord();
    return true;
  }
  bool tryToGarbageCollect() override {
    utils::MemoryRecord* record = getMemoryRecord();
    if (record != nullptr && !record->canBeGarbageCollected()) return false;
    if (record != nullptr) deleteRecord();
    return true;
  }

 private:
  // Deletes the record, telling it that this view goes on its own.
  void deleteRecord();
};

// The handle's record; deleting it destroys the event in place (through the
// deleter it was given) and gives its part of the block back.
class SharedRecord : public utils::MemoryRecordSystem {
 public:
  SharedRecord(void* event, ObjectDeleter destroy) : utils::MemoryRecordSystem(event, destroy) {}
  static void operator delete(void* record, std::size_t);
};

// The front of every block; the event follows at kEventOffset.
struct Block {
  alignas(SharedView) unsigned char view[sizeof(SharedView)];
  alignas(SharedRecord) unsigned char record[sizeof(SharedRecord)];
  int parts;  // of view and record, still alive
  uint32_t size;           // of the whole block, for the pool
  // The record is deleted by the handle view's collect, whose caller then
  // deletes the view. When the record's last reference went another way (a
  // view of the block, or a holder of the record itself), nobody holds the
  // handle view either, and the record's deletion ends it too.
  bool viewGoesItself;

  SharedView* handleView() { return reinterpret_cast<SharedView*>(view); }
  SharedRecord* handleRecord() { return reinterpret_cast<SharedRecord*>(record); }
};

// A header or payload view of an event made by the event makers: it lives in
// the event's block and counts its references on the handle's record. It is
// never deleted by its holders (its collect never says so); it goes with the
// block. Its memory record names the owner of its bytes.
class BlockView : public utils::BufferGC {
 public:
  BlockView(void* buf, int size, utils::MemoryRecord* owner, EventBlock* block)
      : utils::BufferGC(buf, size, owner), block(block) {}
  static void operator delete(void*, std::size_t) {}

  void incReferenceCounter() override;
  void decReferenceCounter() override;
  bool decReferenceCounterAndTryToGarbageCollect() override;
  bool tryToGarbageCollect() override { return false; }

 private:
  EventBlock* block;
};

// The block of an event from the event makers: the common front and the
// owner of the event's bytes. Behind it, in the order in which an event's
// processing reaches them, so that what a pass touches of each event lies
// in as few cache lines as possible: the event, its payload view, the
// header bytes the maker creates, the header view (looked at only where a
// packet or a log lists the views) and a payload inside the block.
struct EventBlock : Block {
  // One reference held while the event lives; null when the block itself
  // holds the bytes.
  utils::MemoryRecord* owner;
  // The record is being deleted: a view let go now has nothing left to
  // count.
  bool dying;
};

constexpr std::size_t kEventAlignment = 16;
constexpr std::size_t alignUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
constexpr std::size_t roundUp(std::size_t n) { return alignUp(n, kEventAlignment); }
constexpr std::size_t kEventOffset = roundUp(sizeof(Block));
constexpr std::size_t kEventBlockEventOffset = alignUp(sizeof(EventBlock), alignof(Event));
constexpr std::size_t kPayloadViewOffset = alignUp(kEventBlockEventOffset + sizeof(Event), alignof(BlockView));
constexpr std::size_t kHeaderOffset = alignUp(kPayloadViewOffset + sizeof(BlockView), 16);
constexpr std::size_t kHeaderViewOffset = alignUp(kHeaderOffset + EventMetadata::kSize, alignof(BlockView));
constexpr std::size_t kEventBlockPayloadOffset = roundUp(kHeaderViewOffset + sizeof(BlockView));

unsigned char* partOf(EventBlock* block, std::size_t offset) { return reinterpret_cast<unsigned char*>(block) + offset; }

// Payloads up to this size lie in the event's block; a block stays within
// the pool's largest class.
constexpr int kInlinePayload = static_cast<int>(utils::BufferPool::kLargest - kEventBlockPayloadOffset);
static_assert(kInlinePayload >= 128, "the pool's blocks hold a 128-byte payload with its event");

// The view and the record end one right after the other, on the thread
// that lets the block's last reference go: either the handle view's collect
// deletes the record and its caller then deletes the view, or the record's
// deletion (its last reference went another way) ends the view itself. So
// the count of parts needs no locked operation; the last returns the block.
void partDone(Block* block) {
  if (--block->parts == 0) utils::BufferPool::release(block, block->size);
}

void SharedView::operator delete(void* view, std::size_t) {
  if (view == nullptr) return;
  partDone(reinterpret_cast<Block*>(static_cast<unsigned char*>(view) - offsetof(Block, view)));
}

void SharedRecord::operator delete(void* record, std::size_t) {
  if (record == nullptr) return;
  Block* block = reinterpret_cast<Block*>(static_cast<unsigned char*>(record) - offsetof(Block, record));
  if (!block->viewGoesItself) {
    // Both parts end here.
    block->handleView()->~SharedView();
    utils::BufferPool::release(block, block->size);
    return;
  }
  partDone(block);
}

void SharedView::deleteRecord() {
  Block* block = reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(this) - offsetof(Block, view));
  block->viewGoesItself = true;
  delete getMemoryRecord();
  forgetMemoryRecord();
}

void BlockView::incReferenceCounter() { block->handleRecord()->incReferenceCounter(); }

void BlockView::decReferenceCounter() { block->handleRecord()->decReferenceCounter(); }

bool BlockView::decReferenceCounterAndTryToGarbageCollect() {
  if (block->dying) return false;
  if (!block->handleRecord()->decReferenceCounterAndCanBeGarbageCollected()) return false;
  // The last reference of the event went through this view: nobody holds
  // the handle either, and the record's deletion ends both.
  delete block->handleRecord();
  return false;
}

// The deleter of an event from the event makers: its hold on the owner of
// its bytes. The event itself needs no destructor call: it is a plain Event
// over the block's two views, and all its destructor would do is hand their
// references back, which for views of the dying block has nothing to count
// (and would only touch the views' lines once more).
void destroyBlockEvent(void* event) {
  EventBlock* block =
      reinterpret_cast<EventBlock*>(static_cast<unsigned char*>(event) - kEventBlockEventOffset);
  block->dying = true;
  utils::MemoryRecord* owner = block->owner;
  if (owner != nullptr && owner->decReferenceCounterAndCanBeGarbageCollected()) delete owner;
}

std::size_t sizeFor(std::size_t eventSize) { return kEventOffset + eventSize; }

void checkSize(int size) {
  if (size < 0) throw new core::lang::RuntimeException("Event: negative payload size " + std::to_string(size));
}

// A block for an event of the makers with `inlinePayload` bytes inside it.
EventBlock* newEventBlock(int inlinePayload) {
  std::size_t size = kEventBlockPayloadOffset + static_cast<std::size_t>(inlinePayload);
  EventBlock* block = static_cast<EventBlock*>(utils::BufferPool::allocate(size));
  block->size = static_cast<uint32_t>(size);
  return block;
}

// Builds record, views, event and handle in `block`. header and payload are
// the bytes the views show; owner the record the event holds one reference
// on (null for bytes inside the block). Nothing here throws.
utils::BufferGC* finishEventBlock(EventBlock* block, void* header, void* payload, int size,
                                  utils::MemoryRecord* owner) {
  block->parts = 2;
  block->viewGoesItself = false;
  block->owner = owner;
  block->dying = false;
  void* eventPlace = partOf(block, kEventBlockEventOffset);
  SharedRecord* record = ::new (block->record) SharedRecord(eventPlace, &destroyBlockEvent);
  utils::MemoryRecord* headerOwner = header == partOf(block, kHeaderOffset) ? record : owner;
  utils::MemoryRecord* payloadOwner = owner != nullptr ? owner : record;
  BlockView* headerView =
      ::new (partOf(block, kHeaderViewOffset)) BlockView(header, EventMetadata::kSize, headerOwner, block);
  BlockView* payloadView = ::new (partOf(block, kPayloadViewOffset)) BlockView(payload, size, payloadOwner, block);
  Event* event = ::new (eventPlace) Event(Event::InBlock(), headerView, payloadView);
  return ::new (block->view) SharedView(event, static_cast<int>(sizeof(Event)), record);
}

// A zero-filled header in the block.
void* zeroHeader(EventBlock* block) {
  void* header = partOf(block, kHeaderOffset);
  std::memset(header, 0, EventMetadata::kSize);
  return header;
}

}  // namespace

void* EventHandle::allocate(std::size_t eventSize) { return utils::BufferPool::allocate(sizeFor(eventSize)); }

void* EventHandle::eventPlace(void* block) { return static_cast<unsigned char*>(block) + kEventOffset; }

void EventHandle::discard(void* block, std::size_t eventSize) { utils::BufferPool::release(block, sizeFor(eventSize)); }

utils::BufferGC* EventHandle::finish(void* memory, void* event, std::size_t eventSize, Destroy destroy) {
  Block* block = static_cast<Block*>(memory);
  block->parts = 2;
  block->viewGoesItself = false;
  block->size = static_cast<uint32_t>(sizeFor(eventSize));
  SharedRecord* record = ::new (block->record) SharedRecord(event, destroy);
  return ::new (block->view) SharedView(event, static_cast<int>(eventSize), record);
}

utils::BufferGC* EventHandle::newHeldEvent(int size) {
  utils::BufferGC* handle = newEvent(size);
  handle->getMemoryRecord()->takeFirstReference();
  return handle;
}

utils::BufferGC* EventHandle::newEvent(int size) {
  checkSize(size);
  if (size <= kInlinePayload) {
    EventBlock* block = newEventBlock(size);
    void* payload = partOf(block, kEventBlockPayloadOffset);
    return finishEventBlock(block, zeroHeader(block), payload, size, nullptr);
  }
  char* bytes = new char[size];
  utils::MemoryRecord* owner;
  EventBlock* block;
  try {
    owner = new utils::MemoryRecordSystem(bytes, utils::MemoryRecordSystem::kArray);
  } catch (...) {
    delete[] bytes;
    throw;
  }
  try {
    block = newEventBlock(0);
  } catch (...) {
    delete owner;
    throw;
  }
  owner->incReferenceCounter();
  return finishEventBlock(block, zeroHeader(block), bytes, size, owner);
}

utils::BufferGC* EventHandle::forwardingEvent(utils::BufferGC* payload, int size) {
  checkSize(size);
  EventBlock* block = newEventBlock(0);
  utils::MemoryRecord* owner = payload->getMemoryRecord();
  // The caller holds the input, so its bytes' owner is counted already.
  owner->incReferenceCounter();
  return finishEventBlock(block, zeroHeader(block), payload->getData(), size, owner);
}

utils::BufferGC* EventHandle::adoptingEvent(void* buf, int size, std::shared_ptr<Operator> op) {
  checkSize(size);
  EventBlock* block = newEventBlock(0);
  utils::MemoryRecord* owner;
  try {
    owner = new utils::MemoryRecordUser(buf, std::move(op), utils::MemoryRecordUser::kEventBuffer);
  } catch (...) {
    utils::BufferPool::release(block, block->size);
    throw;
  }
  owner->incReferenceCounter();
  return finishEventBlock(block, zeroHeader(block), buf, size, owner);
}

utils::BufferGC* EventHandle::recordEvent(void* header, void* payload, int size, utils::MemoryRecord* owner) {
  checkSize(size);
  EventBlock* block = newEventBlock(0);
  owner->incReferenceCounter();
  return finishEventBlock(block, header, payload, size, owner);
}

utils::BufferGC* EventHandle::heldRecordEvent(void* header, void* payload, int size, utils::MemoryRecord* owner) {
  checkSize(size);
  utils::BufferGC* handle = finishEventBlock(newEventBlock(0), header, payload, size, owner);
  handle->getMemoryRecord()->takeFirstReference();
  return handle;
}

}  // namespace layers
}  // namespace corvalinthus
