#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "TestRecords.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/utils/BufferList.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"

namespace corvalinthus {
namespace utils {
namespace {

const int kHeaderSize = 64;

void release(BufferGC* view) {
  if (view->decReferenceCounterAndTryToGarbageCollect()) delete view;
}

// A received frame: the events' records back to back in one block, whose
// record (shared by all its events) counts its release. Each event is held
// through a handle the way the node passes events around.
class BufferListTest : public ::testing::Test {
 protected:
  ~BufferListTest() override {
    for (BufferGC* handle : handles) release(handle);
  }

  // Builds the events with these payload sizes over the frame.
  void buildFrame(const std::vector<int>& payloadSizes) {
    int total = 0;
    for (int size : payloadSizes) total += kHeaderSize + size;
    frame.assign(total, 0);
    record = new corvtest::CountingRecord(frame.data(), &released);
    int offset = 0;
    for (int size : payloadSizes) {
      BufferGC* header = new BufferGC(frame.data() + offset, kHeaderSize, record);
      BufferGC* payload = new BufferGC(frame.data() + offset + kHeaderSize, size, record);
      layers::Event* event = new layers::Event(header, payload);
      BufferGC* handle = new BufferGC(event, sizeof(layers::Event), MemoryRecordSystem::forObject(event));
      handle->incReferenceCounter();
      handles.push_back(handle);
      offset += kHeaderSize + size;
    }
  }

  void releaseEvents() {
    for (BufferGC* handle : handles) release(handle);
    handles.clear();
  }

  std::vector<char> frame;
  std::atomic<int> released{0};
  corvtest::CountingRecord* record = nullptr;
  std::vector<BufferGC*> handles;
};

TEST_F(BufferListTest, HoldsHeaderAndPayloadOfEachEventInOrder) {
  buildFrame({10, 0, 5});
  BufferList* list = new BufferList();
  EXPECT_EQ(0, list->getSize());
  EXPECT_EQ(74, list->addEvent(handles[0]));
  EXPECT_EQ(138, list->addEvent(handles[1]));
  EXPECT_EQ(207, list->addEvent(handles[2]));
  EXPECT_EQ(207, list->getSize());

  std::vector<BufferGC*> expected;
  for (BufferGC* handle : handles) {
    layers::Event* event = handle->castAs<layers::Event>();
    expected.push_back(event->getBufferGCMetadata());
    expected.push_back(event->getBufferGCPayload());
  }
  std::vector<BufferGC*> actual(list->getBuffers()->begin(), list->getBuffers()->end());
  EXPECT_EQ(expected, actual);
  // Written back to back, the views give exactly the frame's bytes.
  char* next = frame.data();
  for (BufferGC* view : actual) {
    EXPECT_EQ(next, view->getData());
    next += view->getSize();
  }
  EXPECT_EQ(frame.data() + frame.size(), next);
  delete list;
  EXPECT_EQ(0, released);
}

// The frame's block lives as long as either the list or any event holds one
// of its views, whichever goes last; clearing a list gives its references
// back as deleting it does.
TEST_F(BufferListTest, FrameSurvivesUntilListAndEventsAreGone) {
  enum Release { kListFirst, kEventsFirst, kListClearedFirst, kEventsFirstThenCleared };
  const struct {
    const char* name;
    Release order;
  } cases[] = {{"list deleted first", kListFirst},
               {"events released first", kEventsFirst},
               {"list cleared first", kListClearedFirst},
               {"events released first, then the list cleared", kEventsFirstThenCleared}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    released = 0;
    buildFrame({3, 7});
    BufferList* list = new BufferList();
    for (BufferGC* handle : handles) list->addEvent(handle);
    switch (c.order) {
      case kListFirst:
        delete list;
        EXPECT_EQ(0, released);
        releaseEvents();
        break;
      case kEventsFirst:
        releaseEvents();
        EXPECT_EQ(0, released);
        delete list;
        break;
      case kListClearedFirst:
        list->clear();
        EXPECT_EQ(0, released);
        releaseEvents();
        EXPECT_EQ(1, released);
        delete list;
        break;
      case kEventsFirstThenCleared:
        releaseEvents();
        EXPECT_EQ(0, released);
        list->clear();
        EXPECT_EQ(1, released);
        delete list;
        break;
    }
    EXPECT_EQ(1, released);
  }
}

// A cleared list is reused for the next packet: it starts at size 0 and holds
// exactly the events added since, in order, however many it held before.
TEST_F(BufferListTest, ClearedListHoldsOnlyTheEventsAddedSince) {
  buildFrame({10, 0, 5, 2});
  BufferList list;
  for (BufferGC* handle : handles) list.addEvent(handle);
  list.clear();
  EXPECT_EQ(0, list.getSize());
  EXPECT_TRUE(list.getBuffers()->empty());

  EXPECT_EQ(69, list.addEvent(handles[2]));
  EXPECT_EQ(133, list.addEvent(handles[1]));
  std::vector<BufferGC*> expected;
  for (int i : {2, 1}) {
    layers::Event* event = handles[i]->castAs<layers::Event>();
    expected.push_back(event->getBufferGCMetadata());
    expected.push_back(event->getBufferGCPayload());
  }
  EXPECT_EQ(expected, std::vector<BufferGC*>(list.getBuffers()->begin(), list.getBuffers()->end()));

  // Only the two events added after the clear hold references through it.
  releaseEvents();
  EXPECT_EQ(0, released);
  list.clear();
  EXPECT_EQ(1, released);
}

// The same event in two lists (two destinations): both hold their own
// references.
TEST_F(BufferListTest, EventInTwoListsNeedsBothReleased) {
  buildFrame({4});
  BufferList* first = new BufferList();
  BufferList* second = new BufferList();
  first->addEvent(handles[0]);
  second->addEvent(handles[0]);
  releaseEvents();
  delete first;
  EXPECT_EQ(0, released);
  delete second;
  EXPECT_EQ(1, released);
}

}  // namespace
}  // namespace utils
}  // namespace corvalinthus
