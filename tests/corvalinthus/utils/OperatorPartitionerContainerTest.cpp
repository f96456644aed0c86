// Routing tables: how partitioner answers turn into the lists of items an
// event reaches, with per-slice lists filled the way the layers fill them.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/lang/Exception.h"
#include "corvalinthus/OperatorSliceContainer.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/OperatorPartitionerContainer.h"
#include "support/CapturedLog.h"
#include "support/Environment.h"
#include "support/OperatorRecords.h"
#include "support/PluginLibraries.h"

// Every operation compiles for the tables the layers keep.
template class corvalinthus::utils::OperatorPartitionerContainer<corvalinthus::OperatorSliceContainer>;
template class corvalinthus::utils::OperatorPartitionerContainer<std::map<int, void*>>;

namespace {

using corvalinthus::layers::Event;
using corvalinthus::utils::BufferGC;

// Routing results are compared by item name.
struct Item {
  std::string name;
};
typedef corvalinthus::utils::OperatorPartitionerContainer<Item> Table;

// An event handle with the given key, released when the object goes.
class KeyedEvent {
 public:
  // Takes one reference so the handle survives the routing call, and sets the key and payload size
  // before the event is routed.
  explicit KeyedEvent(int key) : handle(Event::newHandle(new Event(4))) {
    handle->incReferenceCounter();
    handle->castAs<Event>()->setKey(key);
    handle->castAs<Event>()->setPayloadSize(4);
  }
  // Drops that reference and deletes the handle once its count reaches zero.
  ~KeyedEvent() {
    if (handle->decReferenceCounterAndTryToGarbageCollect()) delete handle;
  }
  BufferGC* get() { return handle; }

 private:
  BufferGC* handle;
};

// The list's order is kept, so the tests check order as well as content.
std::vector<std::string> namesOf(std::list<Item*>* items) {
  std::vector<std::string> names;
  for (Item* item : *items) names.push_back(item->name);
  return names;
}

const char kWarnPrefix[] = "WARN corvalinthus.utils.OperatorPartitionerContainer - ";

// The exact log line expected when a partitioner answer lies outside the slices; count is the
// table's slice count.
std::string warning(int r, int count) {
  return std::string(kWarnPrefix) + "Event cannot be routed to any downstream partition (sliceId " +
         std::to_string(r) + " is out of range " + std::to_string(count) +
         ") - please check your operator/partitioner implementation!";
}

class RoutingTableTest : public ::testing::Test {
 protected:
  // Four slices; the partitioner answers with the key itself.
  void SetUp() override {
    // Skips every fixture test when the sample partitioner library is missing.
    if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    // Operator 3, named down, has four slices routed by the sample partitioner.
    records.put(3, "down", "slices=4\npartitionerLibrary=" + corvtest::examplesDir() + "/libOffsetPartitioner.so\n");
  }

  std::vector<std::string> route(Table& table, int key) {
    // The event lives only for this call, and the names are copied out before it is released.
    KeyedEvent event(key);
    return namesOf(table.getPartition(event.get()));
  }

  corvtest::OperatorRecords records;
  // These are fixture members, so the items the table points to live as long as the table.
  Item a{"a"}, b{"b"}, c{"c"};
};

TEST_F(RoutingTableTest, AnswersSelectListsAndOutOfRangeAnswersAreWarnedAndDropped) {
  // The slice count is read from operator 3's records here.
  Table table(&records, 3);
  ASSERT_EQ(table.getSliceIdCount(), 4);
  // A node-level batch (a) serves slices 0 and 2; slice 1 has nothing.
  table.getContainerSliceId(0)->push_back(&a);
  table.getContainerSliceId(2)->push_back(&a);
  table.getContainerSliceId(2)->push_back(&b);
  table.getContainerSliceId(3)->push_back(&c);
  // Builds the list for answer -1 from the slice lists: a from slice 0, b from slice 2, c from
  // slice 3. The second a is left out.
  table.updateContainersForAllSlices();

  // Capture starts here, so only the routing below can add log lines.
  corvtest::CapturedLog log("corvalinthus.utils.OperatorPartitionerContainer");
  EXPECT_EQ(route(table, -1), (std::vector<std::string>{"a", "b", "c"}));  // each item once
  EXPECT_EQ(route(table, 0), std::vector<std::string>{"a"});
  EXPECT_EQ(route(table, 1), std::vector<std::string>{});
  EXPECT_EQ(route(table, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(route(table, 3), std::vector<std::string>{"c"});
  // Answer -2 selects nothing and, unlike the answers below, logs no warning.
  EXPECT_EQ(route(table, -2), std::vector<std::string>{});
  EXPECT_TRUE(log.lines().empty());

  // Answers at 4 or above, and below -2, are dropped with one warning each, in call order.
  EXPECT_EQ(route(table, 4), std::vector<std::string>{});
  EXPECT_EQ(route(table, -3), std::vector<std::string>{});
  EXPECT_EQ(route(table, 1000), std::vector<std::string>{});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{warning(4, 4), warning(-3, 4), warning(1000, 4)}));
}

TEST_F(RoutingTableTest, AllListChangesOnlyWhenRebuilt) {
  Table table(&records, 3);
  table.getContainerSliceId(0)->push_back(&a);
  table.getContainerSliceId(1)->push_back(&b);
  table.getContainerSliceId(1)->push_back(&a);
  EXPECT_EQ(route(table, -1), std::vector<std::string>{});  // not rebuilt yet
  table.updateContainersForAllSlices();
  EXPECT_EQ(route(table, -1), (std::vector<std::string>{"a", "b"}));

  // Removal updates every slice list at once. The -1 list keeps its old contents until the next
  // rebuild.
  table.removeItemFromAllContainers(&a);
  EXPECT_EQ(route(table, 0), std::vector<std::string>{});
  EXPECT_EQ(route(table, 1), std::vector<std::string>{"b"});
  EXPECT_EQ(route(table, -1), (std::vector<std::string>{"a", "b"}));  // the previous all list
  table.updateContainersForAllSlices();
  EXPECT_EQ(route(table, -1), std::vector<std::string>{"b"});
}

TEST_F(RoutingTableTest, SliceIdsOutsideTheTableAreRefused) {
  Table table(&records, 3);
  for (int sliceId : {-1, 4, 100, -100000}) {
    try {
      // Every id outside 0 to 3, -1 included, must throw. The message names the id, the slice
      // count 4 and operator 3.
      table.getContainerSliceId(sliceId);
      ADD_FAILURE() << "slice id " << sliceId << " accepted";
    } catch (core::lang::Exception* e) {
      EXPECT_EQ(e->getMessage(), "Slice id " + std::to_string(sliceId) + " is out of range 4 of operator 3");
      delete e;
    }
  }
}

TEST_F(RoutingTableTest, SliceCountIsFixedWhenTheTableIsBuilt) {
  Table table(&records, 3);
  // Changing the records after construction leaves the first table at 4 slices; only the table
  // built afterwards sees 8.
  records.set(3, "slices", "8");
  Table later(&records, 3);
  EXPECT_EQ(table.getSliceIdCount(), 4);
  EXPECT_EQ(later.getSliceIdCount(), 8);
  table.getContainerSliceId(3)->push_back(&c);
  later.getContainerSliceId(6)->push_back(&c);
  corvtest::CapturedLog log("corvalinthus.utils.OperatorPartitionerContainer");
  EXPECT_EQ(route(table, 6), std::vector<std::string>{});
  EXPECT_EQ(route(later, 6), std::vector<std::string>{"c"});
  // Only the 4-slice table warns, since slice 6 is valid for the 8-slice one.
  EXPECT_EQ(log.lines(), std::vector<std::string>{warning(6, 4)});
}

TEST_F(RoutingTableTest, BuiltInPartitionerReachesEveryDistinctBatchOnceForKeyMinusOne) {
  // Without a partitionerLibrary the table uses its built-in partitioner over operator 4's three
  // slices.
  records.put(4, "keyed", "slices=3\n");
  Table table(&records, 4);
  // One node-level batch for all three slices, one more for slice 2.
  for (int slice = 0; slice < 3; ++slice) table.getContainerSliceId(slice)->push_back(&a);
  table.getContainerSliceId(2)->push_back(&b);
  table.updateContainersForAllSlices();
  // Key -1 reaches a only once, although a sits in all three slices.
  EXPECT_EQ(route(table, -1), (std::vector<std::string>{"a", "b"}));
  // By the expected lists, key 332 falls in slice 0 and key 666 in slice 2.
  EXPECT_EQ(route(table, 332), std::vector<std::string>{"a"});
  EXPECT_EQ(route(table, 666), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(route(table, -7), (std::vector<std::string>{"a", "b"}));  // below the ranges: last slice
}

TEST_F(RoutingTableTest, ConstructionFailuresReachTheCaller) {
  struct Case {
    std::string text;
    std::string failure;
  };
  // One case per property problem, and each message must reach the caller unchanged.
  const Case cases[] = {
      {"slices=0\n", "Operator broken must have at least 1 slice - instead we got: 0!"},
      {"slices=x\n", "Operator parameter slices of operator broken is not a number: x"},
      {"slices=2\nroutingKeyRangeSize=1\n", "routingKeyRange cannot be less than slicesCount!"},
  };
  for (const Case& c : cases) {
    // Each case stores its own properties for operator 5 before building, and building must throw.
    records.put(5, "broken", c.text);
    try {
      Table table(&records, 5);
      ADD_FAILURE() << c.text;
    } catch (core::lang::Exception* e) {
      EXPECT_EQ(e->getMessage(), c.failure);
      // The exception is thrown as a pointer, so the catcher deletes it.
      delete e;
    }
  }
}

TEST_F(RoutingTableTest, DebugOutputNamesEveryItemBySlice) {
  Table table(&records, 3);
  table.getContainerSliceId(1)->push_back(&b);
  table.getContainerSliceId(3)->push_back(&a);
  corvtest::CapturedLog log("corvalinthus.utils.OperatorPartitionerContainer");
  // Writes one TRACE line per item, slices ascending, naming the slice and the item's address.
  // Empty slices write nothing.
  table.debugOutput();
  std::ostringstream first, second;
  first << "TRACE corvalinthus.utils.OperatorPartitionerContainer - Item at sliceId: 1 with address: "
        << static_cast<void*>(&b);
  second << "TRACE corvalinthus.utils.OperatorPartitionerContainer - Item at sliceId: 3 with address: "
         << static_cast<void*>(&a);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{first.str(), second.str()}));
}

// Processing threads route through one table at the same time while none
// changes it.
TEST(RoutingTable, ConcurrentRoutingThroughTheBuiltInPartitioner) {
  // No fixture here, so no plug-in is needed. By the checks below, the built-in partitioner splits
  // keys 0 to 99 over four slices 25 keys wide.
  corvtest::OperatorRecords records;
  records.put(6, "shared", "slices=4\nroutingKeyRangeSize=100\n");
  Table table(&records, 6);
  Item items[4] = {{"0"}, {"1"}, {"2"}, {"3"}};
  // Item i sits in slice i alone, so the name of the item a key reaches equals its slice.
  for (int slice = 0; slice < 4; ++slice) table.getContainerSliceId(slice)->push_back(&items[slice]);
  // The -1 list is built once before the threads start, and nothing changes the table while they
  // route.
  table.updateContainersForAllSlices();
  std::vector<std::vector<std::string>> wrong(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, &wrong, t] {
      for (int round = 0; round < 20; ++round) {
        for (int key = -1; key < 100; ++key) {
          KeyedEvent event(key);
          std::list<Item*>* items = table.getPartition(event.get());
          // Key -1 reaches all four items. Key 60, for example, lands in slice 60 / 25 = 2 and
          // reaches item "2".
          size_t expected = key == -1 ? 4 : 1;
          if (items->size() != expected || (key >= 0 && items->front()->name != std::to_string(key / 25))) {
            // Each thread writes only its own list, so no lock is needed.
            wrong[t].push_back(std::to_string(key));
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // gtest evaluates the streamed message only on failure, so w.front() is never taken from an
  // empty list.
  for (const std::vector<std::string>& w : wrong) EXPECT_TRUE(w.empty()) << w.front();
}

}  // namespace
