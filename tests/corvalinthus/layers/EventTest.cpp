// Events hold their header and payload through counted views: each
// constructor takes exactly one reference per view it holds, destruction
// gives them back, and the memory behind them is released (freed, or
// returned to the operator once) only when its last holder is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/lang/RuntimeException.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/RecordWalk.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"
#include "corvalinthus/utils/TestRecords.h"

namespace {

using corvalinthus::layers::Event;
using corvalinthus::layers::EventMetadata;
using corvalinthus::utils::BufferGC;
using corvtest::CountingRecord;
using corvtest::RecordingOperator;

bool allZero(const void* buf, int size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(buf);
  for (int i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

void release(BufferGC* view) {
  if (view->decReferenceCounterAndTryToGarbageCollect()) delete view;
}

// The holder's side of a handle: one reference while it keeps it.
BufferGC* keep(BufferGC* handle) {
  handle->incReferenceCounter();
  return handle;
}

// Small payloads share a block with their header, larger ones have their
// own: either way header and payload never overlap, and each lives as long as
// its view, whichever of them goes last.
TEST(Event, AllocatedEventHasAZeroHeaderAndItsOwnPayload) {
  for (int size : {0, 1, 16, 64, 65, 100, 128, 129, 4096}) {
    SCOPED_TRACE(size);
    Event* event = new Event(size);
    EXPECT_TRUE(allZero(event->getMetadata(), EventMetadata::kSize));
    EXPECT_EQ(EventMetadata::kSize, event->getBufferGCMetadata()->getSize());
    EXPECT_EQ(static_cast<void*>(event->getMetadata()), event->getBufferGCMetadata()->getData());
    EXPECT_EQ(size, event->getBufferGCPayload()->getSize());
    EXPECT_EQ(event->getPayload(), event->getBufferGCPayload()->getData());
    EXPECT_EQ(0, event->getPayloadSize());  // the creator fills the header
    memset(event->getPayload(), 0x11, size);
    EXPECT_TRUE(allZero(event->getMetadata(), EventMetadata::kSize));
    event->setKey(9);
    event->setPayloadSize(size);
    EXPECT_EQ(9, event->getMetadata()->getKey());

    // The payload view outlives the event (a batch still holds it): its
    // bytes stay, and the header view another holder keeps stays too.
    BufferGC* header = keep(event->getBufferGCMetadata());
    BufferGC* payload = keep(event->getBufferGCPayload());
    delete event;
    std::vector<unsigned char> expected(size, 0x11);
    if (size > 0) EXPECT_EQ(0, memcmp(expected.data(), payload->getData(), size));
    EXPECT_EQ(9, EventMetadata::at(header->getData())->getKey());
    release(payload);
    EXPECT_EQ(size, EventMetadata::at(header->getData())->getPayloadSize());
    release(header);  // ASan reports a leak if a block stays behind
  }
}

// True when f throws the core family's run-time exception (which is then
// deleted, as its catcher owns it).
template <class F>
bool throwsRuntimeException(F f) {
  try {
    f();
  } catch (core::lang::RuntimeException* e) {
    delete e;
    return true;
  }
  return false;
}

TEST(Event, NegativeSizesAreRejectedBeforeAnythingIsHeld) {
  std::atomic<int> deletions{0};
  CountingRecord* record = new CountingRecord(nullptr, &deletions);
  unsigned char frame[EventMetadata::kSize] = {};
  EXPECT_TRUE(throwsRuntimeException([&] { Event(frame, frame, -1, record); }));
  EXPECT_TRUE(record->canBeGarbageCollected());  // no reference was taken
  delete record;
  EXPECT_TRUE(throwsRuntimeException([] { Event(-5); }));

  RecordingOperator::Events released;
  auto op = std::make_shared<RecordingOperator>(&released);
  char block[4];
  EXPECT_TRUE(throwsRuntimeException([&] { Event(block, -4, op); }));
  EXPECT_EQ(1, op.use_count());  // no record holds the operator
  EXPECT_TRUE(released.empty());
}

// Releasing the last handle of an event on operator memory returns the block
// to the operator once, and the operator lives until then even though the
// slice let go of it first.
TEST(Event, OperatorPayloadComesBackOnceWhenTheLastHandleGoes) {
  RecordingOperator::Events released;
  char* block = new char[8];
  BufferGC* handle;
  {
    auto op = std::make_shared<RecordingOperator>(&released);
    Event* event = new Event(block, 8, op);
    EXPECT_EQ(static_cast<void*>(block), event->getPayload());
    EXPECT_TRUE(allZero(event->getMetadata(), EventMetadata::kSize));
    handle = Event::newHandle(event);
    EXPECT_EQ(static_cast<void*>(event), handle->getData());
    EXPECT_EQ(static_cast<int>(sizeof(Event)), handle->getSize());
    EXPECT_EQ(event, handle->castAs<Event>());
  }
  keep(handle);
  keep(handle);  // queued by a second slice
  release(handle);
  EXPECT_TRUE(released.empty());
  release(handle);
  ASSERT_EQ(2u, released.size());
  EXPECT_EQ(static_cast<void*>(block), released[0].first);
  EXPECT_EQ(corvalinthus::EventBuffer, released[0].second);
  EXPECT_EQ(-1, released[1].second);  // then the operator itself
  delete[] block;
}

// Events built on a received packet keep its bytes (reserved ones too) and
// free the packet block only when the last of them goes.
TEST(Event, EventsOnAPacketShareItsRecord) {
  const int kPayloads[] = {3, 0};
  std::vector<unsigned char> packet;
  for (int size : kPayloads) {
    std::vector<unsigned char> header(EventMetadata::kSize, 0);
    header[0] = 0x7E;  // a peer's reserved byte, forwarded unchanged
    EventMetadata::at(header.data())->setKey(size + 100);
    EventMetadata::at(header.data())->setPayloadSize(size);
    packet.insert(packet.end(), header.begin(), header.end());
    packet.insert(packet.end(), size, 0x33);
  }
  std::atomic<int> deletions{0};
  CountingRecord* record = new CountingRecord(packet.data(), &deletions);
  std::vector<Event*> events;
  corvalinthus::layers::EventRecordWalk walk(packet.data(), packet.size());
  while (walk.next()) events.push_back(new Event(walk.record(), walk.payload(), walk.payloadSize(), record));
  ASSERT_FALSE(walk.failed());
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(103, events[0]->getKey());
  EXPECT_EQ(100, events[1]->getKey());
  EXPECT_EQ(0x7E, static_cast<unsigned char*>(static_cast<void*>(events[1]->getMetadata()))[0]);
  EXPECT_EQ(packet.data() + EventMetadata::kSize, events[0]->getPayload());
  EXPECT_EQ(0, events[1]->getBufferGCPayload()->getSize());
  delete events[0];
  EXPECT_EQ(0, deletions.load());
  delete events[1];
  EXPECT_EQ(1, deletions.load());
}

TEST(Event, AdoptedViewsStayAliveUntilTheEventGoes) {
  std::atomic<int> deletions{0};
  char header[EventMetadata::kSize] = {};
  char payload[4] = {};
  BufferGC* headerView = keep(new BufferGC(header, sizeof header, new CountingRecord(header, &deletions)));
  BufferGC* payloadView = keep(new BufferGC(payload, sizeof payload, new CountingRecord(payload, &deletions)));

  Event* both = new Event(headerView, payloadView);
  Event* forwarded = new Event(payloadView);  // zero-copy forwarding: new header, same payload
  EXPECT_EQ(static_cast<void*>(header), both->getMetadata());
  EXPECT_EQ(static_cast<void*>(payload), forwarded->getPayload());
  EXPECT_NE(static_cast<void*>(header), forwarded->getMetadata());
  EXPECT_TRUE(allZero(forwarded->getMetadata(), EventMetadata::kSize));

  release(headerView);  // the batch that made them lets go
  release(payloadView);
  EXPECT_EQ(0, deletions.load());
  delete both;
  EXPECT_EQ(1, deletions.load());  // the header's record
  delete forwarded;
  EXPECT_EQ(2, deletions.load());
}

// One operator-payload event queued by several slices and batched for
// several destinations at once: every holder releases on its own thread and
// the block comes back exactly once.
TEST(Event, ConcurrentHoldersReturnTheBlockOnce) {
  const int kHolders = 8;
  for (int round = 0; round < 50; ++round) {
    RecordingOperator::Events released;
    char* block = new char[4];
    BufferGC* handle;
    {
      auto op = std::make_shared<RecordingOperator>(&released);
      handle = Event::newHandle(new Event(block, 4, op));
    }
    Event* event = handle->castAs<Event>();
    for (int i = 0; i < kHolders; ++i) keep(handle);
    std::vector<std::thread> holders;
    for (int i = 0; i < kHolders; ++i) {
      holders.emplace_back([handle, event, i] {
        if (i % 2 == 0) {
          // A batch rebuilds the event from its views for local delivery.
          Event* copy = new Event(event->getBufferGCMetadata(), event->getBufferGCPayload());
          delete copy;
        }
        release(handle);
      });
    }
    for (std::thread& t : holders) t.join();
    ASSERT_EQ(2u, released.size()) << "round " << round;
    EXPECT_EQ(static_cast<void*>(block), released[0].first);
    delete[] block;
  }
}

}  // namespace
