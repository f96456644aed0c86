// Every compiled plug-in calls the published interfaces through fixed
// virtual-table slots: these tables pin each operation to its slot, and a
// probe subclass pins the destructor right after the last operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvalinthus/Collector.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/OperatorConfig.h"
#include "corvalinthus/Partitioner.h"
#include "corvalinthus/StateAccess.h"
#include "support/VirtualSlot.h"

namespace {

using corvtest::expectSlots;
using corvtest::virtualSlot;

// The first operation a subclass adds lands after the destructor's two
// entries (complete and deleting).
struct OperatorProbe : corvalinthus::Operator {
  // Operator declares sixteen operations in slots 0 to 15, and the destructor's two entries take
  // 16 and 17, so this lands in slot 18. If a new operation were appended before the destructor,
  // this slot would move.
  virtual void added() = 0;
};
struct CollectorProbe : corvalinthus::Collector {
  // Collector's ten operations fill slots 0 to 9 and the destructor takes 10 and 11, which puts
  // this in slot 12.
  virtual void added() = 0;
};
struct StateAccessProbe : corvalinthus::StateAccess {
  // The two StateAccess operations fill slots 0 and 1, and the destructor takes 2 and 3, so this
  // sits in slot 4.
  virtual void added() = 0;
};
struct OperatorConfigProbe : corvalinthus::OperatorConfig {
  // The two setParameter overloads fill slots 0 and 1, so after the destructor this is slot 4.
  virtual void added() = 0;
};
struct PartitionerProbe : corvalinthus::Partitioner {
  // The three Partitioner operations fill slots 0 to 2 and the destructor takes 3 and 4, which
  // leaves slot 5.
  virtual void added() = 0;
};

TEST(InterfaceSlots, Operator) {
  using corvalinthus::Operator;
  // Each entry gives a label, the slot index a plug-in relies on, and the slot virtualSlot reads
  // from the member pointer.
  expectSlots({
      {"init", 0, virtualSlot(&Operator::init)},
      {"version", 1, virtualSlot(&Operator::version)},
      {"stateInit", 2, virtualSlot(&Operator::stateInit)},
      {"getStateSize", 3, virtualSlot(&Operator::getStateSize)},
      {"freeState", 4, virtualSlot(&Operator::freeState)},
      {"onReleaseBuffer", 5, virtualSlot(&Operator::onReleaseBuffer)},
      {"serializeState", 6, virtualSlot(&Operator::serializeState)},
      {"deserializeState", 7, virtualSlot(&Operator::deserializeState)},
      {"onConnectAdapter", 8, virtualSlot(&Operator::onConnectAdapter)},
      {"onDisconnectAdapter", 9, virtualSlot(&Operator::onDisconnectAdapter)},
      {"onReadAdapter", 10, virtualSlot(&Operator::onReadAdapter)},
      {"onReplayAdapter", 11, virtualSlot(&Operator::onReplayAdapter)},
      {"onPruneAdapter", 12, virtualSlot(&Operator::onPruneAdapter)},
      {"generate", 13, virtualSlot(&Operator::generate)},
      {"stateAccess", 14, virtualSlot(&Operator::stateAccess)},
      {"process", 15, virtualSlot(&Operator::process)},
      {"(first added after the destructor)", 18, virtualSlot(&OperatorProbe::added)},
  });
}

// Collector's order differs from the order of its declaration only if a slot below moves, which
// this table would catch.
TEST(InterfaceSlots, Collector) {
  using corvalinthus::Collector;
  expectSlots({
      {"allocEvent", 0, virtualSlot(&Collector::allocEvent)},
      {"emitEvent", 1, virtualSlot(&Collector::emitEvent)},
      {"commit", 2, virtualSlot(&Collector::commit)},
      {"flush", 3, virtualSlot(&Collector::flush)},
      {"connectToAdapter", 4, virtualSlot(&Collector::connectToAdapter)},
      {"bindAdapter", 5, virtualSlot(&Collector::bindAdapter)},
      {"disconnectAdapter", 6, virtualSlot(&Collector::disconnectAdapter)},
      {"writeAdapter", 7, virtualSlot(&Collector::writeAdapter)},
      {"readAdapter", 8, virtualSlot(&Collector::readAdapter)},
      {"sendCustomProbe", 9, virtualSlot(&Collector::sendCustomProbe)},
      {"(first added after the destructor)", 12, virtualSlot(&CollectorProbe::added)},
  });
}

TEST(InterfaceSlots, StateAccessOperatorConfigAndPartitioner) {
  using corvalinthus::OperatorConfig;
  using corvalinthus::Partitioner;
  using corvalinthus::StateAccess;
  // Taking the address of an overloaded member is ambiguous without a target type, so these
  // typedefs pick one setParameter each.
  typedef void (OperatorConfig::*SetText)(char*, char*);
  typedef void (OperatorConfig::*SetBytes)(char*, char*, int);
  // Slot numbers restart at zero for each interface, since each class has its own table.
  expectSlots({
      {"StateAccess::setKey", 0, virtualSlot(&StateAccess::setKey)},
      {"StateAccess::setAccessType", 1, virtualSlot(&StateAccess::setAccessType)},
      {"StateAccess (first added)", 4, virtualSlot(&StateAccessProbe::added)},
      {"OperatorConfig::setParameter(key, value)", 0, virtualSlot(static_cast<SetText>(&OperatorConfig::setParameter))},
      {"OperatorConfig::setParameter(key, value, size)", 1,
       virtualSlot(static_cast<SetBytes>(&OperatorConfig::setParameter))},
      {"OperatorConfig (first added)", 4, virtualSlot(&OperatorConfigProbe::added)},
      {"Partitioner::version", 0, virtualSlot(&Partitioner::version)},
      {"Partitioner::init", 1, virtualSlot(&Partitioner::init)},
      {"Partitioner::getPartition", 2, virtualSlot(&Partitioner::getPartition)},
      {"Partitioner (first added)", 5, virtualSlot(&PartitionerProbe::added)},
  });
}

// These enumerators are compared with fixed integers, so reordering or renumbering them fails here
// rather than in a loaded plug-in.
TEST(InterfaceEnums, ValuesAreTheWireValues) {
  EXPECT_EQ(0, corvalinthus::WRITELOCK);
  EXPECT_EQ(1, corvalinthus::READLOCK);
  EXPECT_EQ(0, corvalinthus::EventBuffer);
  EXPECT_EQ(1, corvalinthus::StateBuffer);
}

}  // namespace
