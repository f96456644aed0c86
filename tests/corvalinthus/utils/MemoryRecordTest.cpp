#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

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

// Every release kind, with the last references of a block's views dropped
// by many threads at once: the block goes back exactly once and the right
// way (the sanitizer build reports a repeated or mismatched free of the
// system kinds; the operator and the object count their releases).
TEST(MemoryRecordConcurrencyTest, EveryKindReleasesItsBlockOnceFromManyThreads) {
  struct Observed {
    int destroyed = 0;
    corvtest::RecordingOperator::Events events;
    std::shared_ptr<corvtest::RecordingOperator> op;
  };
  struct Case {
    const char* name;
    // Makes a block of at least 64 bytes and its record.
    std::function<MemoryRecord*(Observed*, char**)> make;
    int userRelease;  // the kind the operator must see; -1 for system blocks
  };
  auto userBlock = [](int type) {
    return [type](Observed* o, char** block) -> MemoryRecord* {
      static char storage[64];
      o->op = std::make_shared<corvtest::RecordingOperator>(&o->events);
      *block = storage;
      return new MemoryRecordUser(storage, o->op, type);
    };
  };
  const Case cases[] = {
      {"array new",
       [](Observed*, char** block) -> MemoryRecord* {
         *block = new char[64];
         return new MemoryRecordSystem(*block, MemoryRecordSystem::kArray);
       },
       -1},
      {"malloc",
       [](Observed*, char** block) -> MemoryRecord* {
         *block = static_cast<char*>(malloc(64));
         return new MemoryRecordSystem(*block, MemoryRecordSystem::kMalloc);
       },
       -1},
      {"object",
       [](Observed* o, char** block) -> MemoryRecord* {
         struct Sized : Derived {
           explicit Sized(int* destroyed) : Derived(destroyed) {}
           char bytes[64];
         };
         Sized* object = new Sized(&o->destroyed);
         *block = object->bytes;
         return MemoryRecordSystem::forObject<Base>(object);
       },
       -1},
      {"operator event payload", userBlock(MemoryRecordUser::kEventBuffer), EventBuffer},
      {"operator state data", userBlock(MemoryRecordUser::kStateBuffer), StateBuffer},
  };
  const int kViews = 4, kThreads = 8, kPerThread = 64, kRounds = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      Observed observed;
      char* block = nullptr;
      MemoryRecord* record = c.make(&observed, &block);
      std::vector<BufferGC*> views;
      for (int v = 0; v < kViews; ++v) {
        views.push_back(new BufferGC(block + 16 * v, 16, record));
        for (int i = 0; i < kThreads * kPerThread / kViews; ++i) views.back()->incReferenceCounter();
      }
      std::vector<std::atomic<int>> freedBy(kViews);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            int v = (t + i) % kViews;
            if (views[v]->decReferenceCounterAndTryToGarbageCollect()) {
              freedBy[v].fetch_add(1);
              delete views[v];
            }
          }
        });
      }
      for (std::thread& t : threads) t.join();
      for (int v = 0; v < kViews; ++v) ASSERT_EQ(1, freedBy[v]) << "view " << v;
      if (c.userRelease < 0) {
        EXPECT_EQ(std::string(c.name) == "object" ? 1 : 0, observed.destroyed);
      } else {
        ASSERT_EQ(1u, observed.events.size());
        EXPECT_EQ(std::make_pair(static_cast<void*>(block), c.userRelease), observed.events[0]);
      }
    }
  }
}

}  // namespace
}  // namespace utils
}  // namespace corvalinthus
