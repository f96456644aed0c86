#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "TestRecords.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"
#include "corvalinthus/utils/MemoryRecordUser.h"

namespace corvalinthus {
namespace utils {
namespace {

// Drops one reference on a view the way every holder does.
void release(BufferGC* view) {
  if (view->decReferenceCounterAndTryToGarbageCollect()) delete view;
}

// Blocks of types 0 and 1 must be released with the matching function; the
// sanitizer build reports a mismatch or a leak.
TEST(MemoryRecordSystemTest, ReleasesBlocksAsTheyWereMade) {
  struct Case {
    const char* name;
    void* (*make)();
    int type;
  };
  const Case cases[] = {
      {"array new", [] { return static_cast<void*>(new char[100]); }, MemoryRecordSystem::kArray},
      {"malloc", [] { return malloc(100); }, MemoryRecordSystem::kMalloc},
      {"calloc", [] { return calloc(1, 64); }, MemoryRecordSystem::kMalloc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* block = c.make();
    BufferGC* view = new BufferGC(block, 64, new MemoryRecordSystem(block, c.type));
    view->incReferenceCounter();
    release(view);
  }
  // The one-argument form is the array form.
  char* block = new char[10];
  BufferGC* view = new BufferGC(block, 10, new MemoryRecordSystem(block));
  view->incReferenceCounter();
  release(view);
}

struct Base {
  virtual ~Base() {}
};
struct Derived : Base {
  explicit Derived(int* destroyed) : destroyed(destroyed) {}
  ~Derived() override { ++*destroyed; }
  int* destroyed;
};

TEST(MemoryRecordSystemTest, ObjectIsDeletedThroughItsVirtualDestructor) {
  int destroyed = 0;
  Base* object = new Derived(&destroyed);
  MemoryRecordSystem* record = MemoryRecordSystem::forObject(object);
  EXPECT_EQ(MemoryRecordSystem::kObject, record->getType());
  BufferGC* view = new BufferGC(object, sizeof(Derived), record);
  view->incReferenceCounter();
  view->incReferenceCounter();
  release(view);
  EXPECT_EQ(0, destroyed);
  release(view);
  EXPECT_EQ(1, destroyed);
}

TEST(MemoryRecordSystemTest, UntypedObjectRecordIsRefused) {
  char block[8];
  try {
    MemoryRecordSystem record(block, MemoryRecordSystem::kObject);
    FAIL() << "an untyped object record was accepted";
  } catch (core::lang::RuntimeException* e) {
    delete e;
  }
}

TEST(MemoryRecordUserTest, BlockGoesBackToItsOperatorOnceWithItsKind) {
  struct Case {
    int type;
    BufferReleaseType expected;
  };
  const Case cases[] = {{MemoryRecordUser::kEventBuffer, EventBuffer},
                        {MemoryRecordUser::kStateBuffer, StateBuffer},
                        {7, StateBuffer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    corvtest::RecordingOperator::Events events;
    auto op = std::make_shared<corvtest::RecordingOperator>(&events);
    char block[32];
    MemoryRecordUser* record = new MemoryRecordUser(block, op, c.type);
    BufferGC* header = new BufferGC(block, 16, record);
    BufferGC* rest = new BufferGC(block + 16, 16, record);
    header->incReferenceCounter();
    rest->incReferenceCounter();
    rest->incReferenceCounter();
    release(header);
    release(rest);
    EXPECT_TRUE(events.empty());
    release(rest);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(static_cast<void*>(block), events[0].first);
    EXPECT_EQ(c.expected, events[0].second);
  }
}

// The operator's owner lets go of it while one of its payloads is still held
// (for instance by a batch after the slice was removed): the operator must
// stay alive for the block's return and go away right after it.
TEST(MemoryRecordUserTest, OperatorOutlivesItsLastBlock) {
  corvtest::RecordingOperator::Events events;
  bool ownerDeleterRan = false;
  std::shared_ptr<Operator> owner(new corvtest::RecordingOperator(&events), [&](Operator* op) {
    delete op;
    ownerDeleterRan = true;
  });
  char payload[8];
  BufferGC* view = new BufferGC(payload, 8, new MemoryRecordUser(payload, owner, MemoryRecordUser::kEventBuffer));
  view->incReferenceCounter();

  owner.reset();
  EXPECT_FALSE(ownerDeleterRan);
  EXPECT_TRUE(events.empty());

  release(view);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(std::make_pair(static_cast<void*>(payload), static_cast<int>(EventBuffer)), events[0]);
  EXPECT_EQ(std::make_pair(static_cast<void*>(nullptr), -1), events[1]);  // destroyed after the return
  EXPECT_TRUE(ownerDeleterRan);
}

}  // namespace
}  // namespace utils
}  // namespace corvalinthus
