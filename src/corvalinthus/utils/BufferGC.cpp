#include "corvalinthus/utils/BufferGC.h"

#include <cstdio>

namespace corvalinthus {
namespace utils {

void BufferGC::incReferenceCounter() {
  referenceCounter.fetch_add(1, std::memory_order_relaxed);
  memoryRecord->incReferenceCounter();
}

void BufferGC::decReferenceCounter() {
  MemoryRecord* record = memoryRecord;
  referenceCounter.fetch_sub(1, std::memory_order_acq_rel);
  record->decReferenceCounter();
}

// Once this view's count is decremented another thread may delete the view,
// so nothing of it is touched afterwards: the record is taken beforehand.
bool BufferGC::decReferenceCounterAndTryToGarbageCollect() {
  MemoryRecord* record = memoryRecord;
  bool viewIsFree = referenceCounter.fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (record->decReferenceCounterAndCanBeGarbageCollected()) {
    delete record;
    // Only the caller that freed the view may still write to it: the thread
    // that took this view's count to 0 may already have deleted it.
    if (viewIsFree) memoryRecord = nullptr;
  }
  return viewIsFree;
}

bool BufferGC::tryToGarbageCollect() {
  if (memoryRecord != nullptr && memoryRecord->canBeGarbageCollected()) {
    delete memoryRecord;
    memoryRecord = nullptr;
  }
  return referenceCounter.load(std::memory_order_acquire) == 0;
}

void BufferGC::debugHEXDump() {
  static const char kRule[] = " -- -- -- -- -- -- -- -- -- --";
  const unsigned char* bytes = static_cast<const unsigned char*>(buf);
  printf("\n%s\n", kRule);
  for (int i = 0; i < size; ++i) {
    printf(" %02x", bytes[i]);
    if ((i + 1) % 8 == 0) printf("\n");
  }
  printf("\n%s\n", kRule);
  fflush(stdout);
}

}  // namespace utils
}  // namespace corvalinthus
