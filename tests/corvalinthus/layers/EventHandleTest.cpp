// A handle whose view, record and event share one block must behave exactly
// as one made of three: same data, size and record type, the event
// destroyed once, by the last release, whichever thread makes it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/lang/RuntimeException.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/EventHandle.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"

namespace {

using corvalinthus::layers::Event;
using corvalinthus::layers::EventHandle;
using corvalinthus::utils::BufferGC;
using corvalinthus::utils::MemoryRecordSystem;

void release(BufferGC* view) {
  if (view->decReferenceCounterAndTryToGarbageCollect()) delete view;
}

// Counts its destructions and writes its own payload and members while it
// is destroyed, so that memory given back too early shows.
class TracedEvent : public Event {
 public:
  TracedEvent(int size, std::atomic<int>* destroyed) : Event(size), destroyed(destroyed) {
    std::memset(getPayload(), 0x5A, size);
  }
  ~TracedEvent() override {
    std::memset(getPayload(), 0, getBufferGCPayload()->getSize());
    marker = 0;
    ++*destroyed;
  }
  int marker = 7;

 private:
  std::atomic<int>* destroyed;
};

struct Maker {
  const char* name;
  std::function<BufferGC*(std::atomic<int>*)> make;
};

const Maker kMakers[] = {
    {"three blocks", [](std::atomic<int>* destroyed) { return Event::newHandle(new TracedEvent(24, destroyed)); }},
    {"one block", [](std::atomic<int>* destroyed) { return EventHandle::make<TracedEvent>(24, destroyed); }},
};

TEST(EventHandle, BehavesAsAHandleOfThreeBlocks) {
  for (const Maker& maker : kMakers) {
    SCOPED_TRACE(maker.name);
    std::atomic<int> destroyed{0};
    BufferGC* handle = maker.make(&destroyed);
    TracedEvent* event = handle->castAs<TracedEvent>();
    EXPECT_EQ(static_cast<int>(sizeof(TracedEvent)), handle->getSize());
    EXPECT_EQ(MemoryRecordSystem::kObject, handle->getMemoryRecord()->getType());
    EXPECT_EQ(static_cast<void*>(event), handle->getMemoryRecord()->getBuffer());
    EXPECT_EQ(7, event->marker);
    EXPECT_EQ(0x5A, static_cast<unsigned char*>(event->getPayload())[23]);

    handle->incReferenceCounter();
    handle->incReferenceCounter();
    EXPECT_FALSE(handle->decReferenceCounterAndTryToGarbageCollect());
    EXPECT_EQ(0, destroyed.load());
    EXPECT_EQ(7, event->marker);
    // The payload view outlives the event that a batch still holds.
    BufferGC* payload = event->getBufferGCPayload();
    payload->incReferenceCounter();
    EXPECT_TRUE(handle->decReferenceCounterAndTryToGarbageCollect());
    EXPECT_EQ(1, destroyed.load());
    delete handle;
    EXPECT_EQ(24, payload->getSize());
    release(payload);

    // A fresh handle nobody referenced is collected the other way round:
    // record first, then the view.
    BufferGC* fresh = maker.make(&destroyed);
    EXPECT_TRUE(fresh->tryToGarbageCollect());
    EXPECT_EQ(2, destroyed.load());
    delete fresh;
  }
}

// Holders on several threads release one handle at once, many times over:
// the event goes exactly once, and never while another holder still runs
// (AddressSanitizer reports memory given back too early).
TEST(EventHandle, ConcurrentReleasesDestroyTheEventOnce) {
  const int kHolders = 4;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> destroyed{0};
    BufferGC* handle = EventHandle::make<TracedEvent>(64, &destroyed);
    for (int i = 0; i < kHolders; ++i) handle->incReferenceCounter();
    std::atomic<bool> go{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < kHolders; ++i) {
      holders.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        release(handle);
      });
    }
    go = true;
    for (std::thread& holder : holders) holder.join();
    ASSERT_EQ(1, destroyed.load()) << "round " << round;
  }
}

// A constructor that throws leaves no block, view or record behind (the
// leak check of AddressSanitizer sees one), and the next handle is sound.
TEST(EventHandle, FailedConstructionLeavesNothing) {
  bool thrown = false;
  try {
    EventHandle::make<Event>(-1);
  } catch (core::lang::RuntimeException* e) {
    thrown = true;
    delete e;
  }
  EXPECT_TRUE(thrown);
  BufferGC* handle = EventHandle::make<Event>(8);
  handle->incReferenceCounter();
  EXPECT_EQ(8, handle->castAs<Event>()->getBufferGCPayload()->getSize());
  release(handle);
}

}  // namespace
