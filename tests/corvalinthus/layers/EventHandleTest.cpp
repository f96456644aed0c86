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
#include "corvalinthus/layers/EventMetadata.h"
#include "corvalinthus/utils/BufferPool.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"
#include "corvalinthus/utils/TestRecords.h"

#include "support/Sanitizers.h"

namespace {

using corvalinthus::layers::Event;
using corvalinthus::layers::EventHandle;
using corvalinthus::utils::BufferGC;
using corvalinthus::layers::EventMetadata;
using corvalinthus::utils::BufferPool;
using corvalinthus::utils::MemoryRecordSystem;
using corvtest::CountingRecord;
using corvtest::RecordingOperator;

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

// The engine's events: one block each, their views counting on the handle's
// record. What a holder sees is what an event of separate blocks shows (the
// bytes, the sizes, a zero header where the maker writes one, the record
// type), and the owner of the bytes is let go exactly once, when the last
// reference of any kind is gone: through the handle or through either view,
// in any order.
struct EventMaker {
  const char* name;
  int size;
  bool headerFromOwner;  // the header lies in the owner's block and keeps its bytes
  // Makes the event over bytes owned by a fresh owner (counting its
  // deletions into *released, or none when the event owns its bytes) and
  // writes into *bytes where the payload is expected.
  std::function<BufferGC*(std::atomic<int>* released, char** bytes)> make;
};

// Frame bytes: a header of 0x11 followed by the payload of 0x22.
char* newFrame(int size) {
  char* frame = new char[EventMetadata::kSize + size];
  std::memset(frame, 0x11, EventMetadata::kSize);
  std::memset(frame + EventMetadata::kSize, 0x22, size);
  return frame;
}

const EventMaker kEventMakers[] = {
    {"new, payload in the block", 100, false,
     [](std::atomic<int>*, char** bytes) {
       BufferGC* handle = EventHandle::newEvent(100);
       *bytes = static_cast<char*>(handle->castAs<Event>()->getPayload());
       return handle;
     }},
    {"new, payload of its own", 4000, false,
     [](std::atomic<int>*, char** bytes) {
       BufferGC* handle = EventHandle::newEvent(4000);
       *bytes = static_cast<char*>(handle->castAs<Event>()->getPayload());
       return handle;
     }},
    {"forwarding a shorter part", 30, false,
     [](std::atomic<int>* released, char** bytes) {
       static char frame[100];
       BufferGC* input = new BufferGC(frame, 100, new CountingRecord(frame, released));
       input->incReferenceCounter();
       BufferGC* handle = EventHandle::forwardingEvent(input, 30);
       // The input goes first: the output holds the bytes' owner, not it.
       if (input->decReferenceCounterAndTryToGarbageCollect()) delete input;
       *bytes = frame;
       return handle;
     }},
    {"adopting the operator's block", 16, false,
     [](std::atomic<int>* released, char** bytes) {
       struct Counting : RecordingOperator {
         Counting(std::atomic<int>* released) : RecordingOperator(&events), released(released) {}
         void onReleaseBuffer(void* buf, corvalinthus::BufferReleaseType) override {
           delete[] static_cast<char*>(buf);
           released->fetch_add(1);
         }
         RecordingOperator::Events events;
         std::atomic<int>* released;
       };
       char* block = new char[16];
       *bytes = block;
       return EventHandle::adoptingEvent(block, 16, std::make_shared<Counting>(released));
     }},
    {"a record of a frame", 40, true,
     [](std::atomic<int>* released, char** bytes) {
       char* frame = newFrame(40);
       struct FrameRecord : CountingRecord {
         FrameRecord(char* frame, std::atomic<int>* released) : CountingRecord(frame, released) {}
         ~FrameRecord() override { delete[] static_cast<char*>(getBuffer()); }
       };
       *bytes = frame + EventMetadata::kSize;
       return EventHandle::recordEvent(frame, frame + EventMetadata::kSize, 40, new FrameRecord(frame, released));
     }},
};

// How a holder lets go last: the handle, the header view or the payload view.
enum LastHolder { kHandle, kHeaderView, kPayloadView };

TEST(EventHandle, EngineEventsShowTheirBytesAndLetTheOwnerGoOnceWithTheLastReference) {
  for (const EventMaker& maker : kEventMakers) {
    for (LastHolder last : {kHandle, kHeaderView, kPayloadView}) {
      SCOPED_TRACE(std::string(maker.name) + ", last " + std::to_string(last));
      std::atomic<int> released{0};
      char* bytes = nullptr;
      BufferGC* handle = maker.make(&released, &bytes);
      Event* event = handle->castAs<Event>();
      EXPECT_EQ(static_cast<int>(sizeof(Event)), handle->getSize());
      EXPECT_EQ(MemoryRecordSystem::kObject, handle->getMemoryRecord()->getType());
      EXPECT_EQ(static_cast<void*>(bytes), event->getPayload());
      BufferGC* header = event->getBufferGCMetadata();
      BufferGC* payload = event->getBufferGCPayload();
      EXPECT_EQ(maker.size, payload->getSize());
      EXPECT_EQ(static_cast<void*>(bytes), payload->getData());
      ASSERT_EQ(EventMetadata::kSize, header->getSize());
      EXPECT_EQ(static_cast<void*>(event->getMetadata()), header->getData());
      const unsigned char expected = maker.headerFromOwner ? 0x11 : 0;
      for (int i = 0; i < EventMetadata::kSize; ++i) {
        ASSERT_EQ(expected, static_cast<const unsigned char*>(header->getData())[i]) << i;
      }

      // A queue holds the handle, a packet's list both views.
      handle->incReferenceCounter();
      header->incReferenceCounter();
      payload->incReferenceCounter();
      std::vector<BufferGC*> order = {handle, header, payload};
      std::swap(order[last], order[2]);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, released.load()) << "released before holder " << i;
        if (order[i]->decReferenceCounterAndTryToGarbageCollect()) {
          EXPECT_EQ(handle, order[i]) << "only the handle is ever deleted by its holder";
          delete order[i];
        }
      }
      // The event made its bytes itself: nothing to count.
      if (maker.name[0] == 'n') continue;
      EXPECT_EQ(1, released.load());
    }
  }
}

// A frame's builder counts all its events on the frame's record at once
// and holds each event from the start: the frame goes with the last event,
// whichever order the events' holders let go in, and not before.
TEST(EventHandle, AFrameCountedOnceByItsBuilderGoesWithItsLastEvent) {
  const int kRecords = 3;
  const int kPayload = 20;
  struct FrameRecord : CountingRecord {
    FrameRecord(char* frame, std::atomic<int>* released) : CountingRecord(frame, released) {}
    ~FrameRecord() override { delete[] static_cast<char*>(getBuffer()); }
  };
  for (const std::vector<int>& order : std::vector<std::vector<int>>{{0, 1, 2}, {2, 1, 0}, {1, 2, 0}}) {
    std::atomic<int> released{0};
    const int recordSize = EventMetadata::kSize + kPayload;
    char* frame = new char[kRecords * recordSize];
    FrameRecord* owner = new FrameRecord(frame, &released);
    std::vector<BufferGC*> events;
    for (int i = 0; i < kRecords; ++i) {
      char* record = frame + i * recordSize;
      events.push_back(EventHandle::heldRecordEvent(record, record + EventMetadata::kSize, kPayload, owner));
      EXPECT_EQ(static_cast<void*>(record + EventMetadata::kSize), events.back()->castAs<Event>()->getPayload());
    }
    owner->takeFirstReferences(kRecords);
    // A queue takes its own reference on each, then the builder lets go.
    for (BufferGC* event : events) event->incReferenceCounter();
    for (BufferGC* event : events) BufferGC::unref(event);
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(0, released.load()) << "the frame went before event " << order[i];
      BufferGC::unref(events[order[i]]);
    }
    EXPECT_EQ(1, released.load());
  }
}

// Many events made and let go, every way round, take no new memory once the
// pool holds what they need: every block of an event comes back, also of
// those made with their first reference held.
TEST(EventHandle, EngineEventsGiveTheirBlocksBack) {
#ifdef CORVTEST_POOL_PASSES_THROUGH
  GTEST_SKIP() << "blocks are plain allocations under AddressSanitizer";
#endif
  auto cycle = [] {
    std::atomic<int> released{0};
    for (const EventMaker& maker : kEventMakers) {
      for (int i = 0; i < 3 * BufferPool::kBatch; ++i) {
        char* bytes = nullptr;
        BufferGC* handle = maker.make(&released, &bytes);
        handle->incReferenceCounter();
        // An event that forwards this one's payload outlives it.
        BufferGC* forward = EventHandle::forwardingEvent(handle->castAs<Event>()->getBufferGCPayload(), 1);
        forward->incReferenceCounter();
        release(handle);
        release(forward);
      }
    }
    // Made with the maker's reference held: one release lets them go.
    for (int i = 0; i < 3 * BufferPool::kBatch; ++i) {
      release(EventHandle::newHeldEvent(100));
      release(EventHandle::newHeldEvent(4000));
    }
  };
  cycle();
  long before = BufferPool::chunksCarved();
  for (int round = 0; round < 20; ++round) cycle();
  EXPECT_EQ(before, BufferPool::chunksCarved());
}

// Holders on several threads let go of one event through its handle and its
// views at once, many times over: the owner goes exactly once, and never
// while another holder still runs.
TEST(EventHandle, EngineEventsReleasedConcurrentlyThroughHandleAndViewsGoOnce) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> released{0};
    char* bytes = nullptr;
    BufferGC* handle = kEventMakers[4].make(&released, &bytes);
    Event* event = handle->castAs<Event>();
    BufferGC* holders[] = {handle, handle, event->getBufferGCMetadata(), event->getBufferGCPayload()};
    for (BufferGC* holder : holders) holder->incReferenceCounter();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (BufferGC* holder : holders) {
      threads.emplace_back([&go, holder] {
        while (!go.load()) std::this_thread::yield();
        release(holder);
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(1, released.load()) << "round " << round;
  }
}

// A negative size is refused before anything is made.
TEST(EventHandle, EngineEventsRefuseANegativeSize) {
  for (auto make : std::vector<std::function<void()>>{
           [] { EventHandle::newEvent(-1); },
           [] {
             char bytes[4];
             BufferGC view(bytes, 4, nullptr);
             EventHandle::forwardingEvent(&view, -1);
           },
       }) {
    bool thrown = false;
    try {
      make();
    } catch (core::lang::RuntimeException* e) {
      thrown = true;
      delete e;
    }
    EXPECT_TRUE(thrown);
  }
}

}  // namespace
