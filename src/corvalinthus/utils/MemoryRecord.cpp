#include "corvalinthus/utils/MemoryRecord.h"

namespace corvalinthus {
namespace utils {

MemoryRecord::MemoryRecord(void* buf) : MemoryRecord(buf, 0) {}

MemoryRecord::MemoryRecord(void* buf, int type) : buf(buf), type(type), referenceCounter(0) {}

MemoryRecord::~MemoryRecord() {}

// Taking a reference needs no ordering: the caller already holds one (or
// owns the fresh block), so the block cannot go away meanwhile.
void MemoryRecord::incReferenceCounter() { referenceCounter.fetch_add(1, std::memory_order_relaxed); }

void MemoryRecord::decReferenceCounter() { referenceCounter.fetch_sub(1, std::memory_order_acq_rel); }

// Release so that our writes to the block happen before its release on
// another thread; acquire so that the releasing thread sees all of them.
bool MemoryRecord::decReferenceCounterAndCanBeGarbageCollected() {
  return referenceCounter.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

bool MemoryRecord::canBeGarbageCollected() { return referenceCounter.load(std::memory_order_acquire) == 0; }

}  // namespace utils
}  // namespace corvalinthus
