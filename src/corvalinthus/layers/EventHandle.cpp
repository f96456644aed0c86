#include "corvalinthus/layers/EventHandle.h"

#include <atomic>
#include <cstdint>

#include "corvalinthus/utils/BufferPool.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"

namespace corvalinthus {
namespace layers {

namespace {

struct Block;

// The handle's view; deleting it gives its part of the block back. It is
// the only view of its record and nothing takes a reference on the record
// but through it, so the record's count is the view's too: each reference
// costs one atomic operation, not one on the view and one on the record.
class SharedView : public utils::BufferGC {
 public:
  SharedView(void* event, int size, utils::MemoryRecord* record) : utils::BufferGC(event, size, record) {}
  static void operator delete(void* view, std::size_t);

  void incReferenceCounter() override { getMemoryRecord()->incReferenceCounter(); }
  void decReferenceCounter() override { getMemoryRecord()->decReferenceCounter(); }
  bool decReferenceCounterAndTryToGarbageCollect() override {
    utils::MemoryRecord* record = getMemoryRecord();
    if (!record->decReferenceCounterAndCanBeGarbageCollected()) return false;
    // The last reference: no other thread holds the view any more.
    delete record;
    forgetMemoryRecord();
    return true;
  }
  bool tryToGarbageCollect() override {
    utils::MemoryRecord* record = getMemoryRecord();
    if (record != nullptr && !record->canBeGarbageCollected()) return false;
    delete record;
    forgetMemoryRecord();
    return true;
  }
};

// The handle's record; deleting it destroys the event in place (through the
// deleter it was given) and gives its part of the block back.
class SharedRecord : public utils::MemoryRecordSystem {
 public:
  SharedRecord(void* event, ObjectDeleter destroy) : utils::MemoryRecordSystem(event, destroy) {}
  static void operator delete(void* record, std::size_t);
};

// The front of the block; the event follows at kEventOffset.
struct Block {
  alignas(SharedView) unsigned char view[sizeof(SharedView)];
  alignas(SharedRecord) unsigned char record[sizeof(SharedRecord)];
  std::atomic<int> parts;  // of view and record, still alive
  uint32_t size;           // of the whole block, for the pool
};

constexpr std::size_t kEventAlignment = 16;
constexpr std::size_t kEventOffset = (sizeof(Block) + kEventAlignment - 1) / kEventAlignment * kEventAlignment;

// The view and the record end on different threads at times: the last of
// them returns the block.
void partDone(Block* block) {
  if (block->parts.fetch_sub(1, std::memory_order_acq_rel) == 1) utils::BufferPool::release(block, block->size);
}

void SharedView::operator delete(void* view, std::size_t) {
  if (view == nullptr) return;
  partDone(reinterpret_cast<Block*>(static_cast<unsigned char*>(view) - offsetof(Block, view)));
}

void SharedRecord::operator delete(void* record, std::size_t) {
  if (record == nullptr) return;
  partDone(reinterpret_cast<Block*>(static_cast<unsigned char*>(record) - offsetof(Block, record)));
}

std::size_t sizeFor(std::size_t eventSize) { return kEventOffset + eventSize; }

}  // namespace

void* EventHandle::allocate(std::size_t eventSize) { return utils::BufferPool::allocate(sizeFor(eventSize)); }

void* EventHandle::eventPlace(void* block) { return static_cast<unsigned char*>(block) + kEventOffset; }

void EventHandle::discard(void* block, std::size_t eventSize) { utils::BufferPool::release(block, sizeFor(eventSize)); }

utils::BufferGC* EventHandle::finish(void* memory, void* event, std::size_t eventSize, Destroy destroy) {
  Block* block = static_cast<Block*>(memory);
  ::new (&block->parts) std::atomic<int>(2);
  block->size = static_cast<uint32_t>(sizeFor(eventSize));
  SharedRecord* record = ::new (block->record) SharedRecord(event, destroy);
  return ::new (block->view) SharedView(event, static_cast<int>(eventSize), record);
}

}  // namespace layers
}  // namespace corvalinthus
