// A compiled manager library calls the engine, and the engine calls it,
// through fixed virtual-table slots and fixed enumeration values. These
// tables pin every operation of the manager-side interfaces to its slot, the
// destructor right after the last operation, and every Action and
// LaunchTeardownMode value.
#include <gtest/gtest.h>

#include <cstdint>

#include "corvalinthus/Action.h"
#include "corvalinthus/ActionRecord.h"
#include "corvalinthus/CPUProbe.h"
#include "corvalinthus/CloudControl.h"
#include "corvalinthus/Manager.h"
#include "corvalinthus/NetworkProbe.h"
#include "corvalinthus/PerformanceProbe.h"
#include "corvalinthus/SliceProbe.h"
#include "support/VirtualSlot.h"

namespace {

using corvtest::expectSlots;
using corvtest::virtualSlot;

// Its first operation lands behind the destructor's two entries (complete
// and deleting), which follow the interface's last operation.
template <class Interface>
struct Added : Interface {
  // Pure, so Added stays abstract; the tests only take the address of added and never build one.
  // Because the destructor's two entries follow the last operation, added's slot is that
  // operation's slot plus three: Manager's onReadAdapter at 13 puts added at 16.
  virtual void added() = 0;
};

// Slots 0 to 13 follow declaration order, so adding, removing or reordering a declaration in
// Manager shifts every later slot and no longer matches a library built against the old layout.
// Slots 14 and 15 are the destructor's.
TEST(ManagerInterfaceSlots, Manager) {
  using corvalinthus::Manager;
  // Each row gives a label, the slot index the interface must keep, and the slot virtualSlot
  // reports for the member pointer.
  expectSlots({
      {"init", 0, virtualSlot(&Manager::init)},
      {"version", 1, virtualSlot(&Manager::version)},
      {"serializeState", 2, virtualSlot(&Manager::serializeState)},
      {"deserializeState", 3, virtualSlot(&Manager::deserializeState)},
      {"onReleaseBuffer", 4, virtualSlot(&Manager::onReleaseBuffer)},
      {"onNodeJoin", 5, virtualSlot(&Manager::onNodeJoin)},
      {"onNodeLeave", 6, virtualSlot(&Manager::onNodeLeave)},
      {"onPerformanceProbe", 7, virtualSlot(&Manager::onPerformanceProbe)},
      {"onCustomProbe", 8, virtualSlot(&Manager::onCustomProbe)},
      {"onActionCompleted", 9, virtualSlot(&Manager::onActionCompleted)},
      {"onTimer", 10, virtualSlot(&Manager::onTimer)},
      {"onConnectAdapter", 11, virtualSlot(&Manager::onConnectAdapter)},
      {"onDisconnectAdapter", 12, virtualSlot(&Manager::onDisconnectAdapter)},
      {"onReadAdapter", 13, virtualSlot(&Manager::onReadAdapter)},
      {"(first added by a subclass)", 16, virtualSlot(&Added<Manager>::added)},
  });
}

// The last operation, shutDown, is at 23, the destructor takes 24 and 25, and the first subclass
// addition lands at 26.
TEST(ManagerInterfaceSlots, CloudControl) {
  using corvalinthus::CloudControl;
  // launchOperatorSlice and tearDownOperatorSlice each have an int form and an int-plus-mode form,
  // and taking the address of an overloaded name needs a target type to pick one, hence these
  // member pointer types.
  typedef void (CloudControl::*BySlice)(int);
  // Each overload has its own slot, in declaration order: the int form at 6 and the mode form at 7
  // for launch, 8 and 9 for tear-down.
  typedef void (CloudControl::*BySliceAndMode)(int, CloudControl::LaunchTeardownMode);
  // All 24 operations, 0 to 23, with no gap between the overload pairs and their neighbours.
  expectSlots({
      {"createOperator", 0, virtualSlot(&CloudControl::createOperator)},
      {"removeOperator", 1, virtualSlot(&CloudControl::removeOperator)},
      {"deployOperatorSlice", 2, virtualSlot(&CloudControl::deployOperatorSlice)},
      {"removeOperatorSlice", 3, virtualSlot(&CloudControl::removeOperatorSlice)},
      {"syncOperatorSlice", 4, virtualSlot(&CloudControl::syncOperatorSlice)},
      {"migrateOperatorSlice", 5, virtualSlot(&CloudControl::migrateOperatorSlice)},
      {"launchOperatorSlice(int)", 6, virtualSlot(static_cast<BySlice>(&CloudControl::launchOperatorSlice))},
      {"launchOperatorSlice(int, mode)", 7,
       virtualSlot(static_cast<BySliceAndMode>(&CloudControl::launchOperatorSlice))},
      {"tearDownOperatorSlice(int)", 8, virtualSlot(static_cast<BySlice>(&CloudControl::tearDownOperatorSlice))},
      {"tearDownOperatorSlice(int, mode)", 9,
       virtualSlot(static_cast<BySliceAndMode>(&CloudControl::tearDownOperatorSlice))},
      {"updateNodeParameter", 10, virtualSlot(&CloudControl::updateNodeParameter)},
      {"updateSliceParameter", 11, virtualSlot(&CloudControl::updateSliceParameter)},
      {"checkpointOperatorSlice", 12, virtualSlot(&CloudControl::checkpointOperatorSlice)},
      {"recoverOperatorSlice", 13, virtualSlot(&CloudControl::recoverOperatorSlice)},
      {"wireOperator", 14, virtualSlot(&CloudControl::wireOperator)},
      {"unwireOperator", 15, virtualSlot(&CloudControl::unwireOperator)},
      {"shutDownNode", 16, virtualSlot(&CloudControl::shutDownNode)},
      {"connectToAdapter", 17, virtualSlot(&CloudControl::connectToAdapter)},
      {"bindAdapter", 18, virtualSlot(&CloudControl::bindAdapter)},
      {"disconnectAdapter", 19, virtualSlot(&CloudControl::disconnectAdapter)},
      {"writeAdapter", 20, virtualSlot(&CloudControl::writeAdapter)},
      {"readAdapter", 21, virtualSlot(&CloudControl::readAdapter)},
      {"checkpointManagerState", 22, virtualSlot(&CloudControl::checkpointManagerState)},
      {"shutDown", 23, virtualSlot(&CloudControl::shutDown)},
      {"(first added by a subclass)", 26, virtualSlot(&Added<CloudControl>::added)},
  });
}

// Nine readers, 0 to 8: the action kind, seven payloads and the message; added lands at 11.
TEST(ManagerInterfaceSlots, ActionRecord) {
  using corvalinthus::ActionRecord;
  expectSlots({
      {"getAction", 0, virtualSlot(&ActionRecord::getAction)},
      {"getPayload1", 1, virtualSlot(&ActionRecord::getPayload1)},
      {"getPayload2", 2, virtualSlot(&ActionRecord::getPayload2)},
      {"getPayload3", 3, virtualSlot(&ActionRecord::getPayload3)},
      {"getPayload4", 4, virtualSlot(&ActionRecord::getPayload4)},
      {"getPayload5", 5, virtualSlot(&ActionRecord::getPayload5)},
      {"getPayload6", 6, virtualSlot(&ActionRecord::getPayload6)},
      {"getPayload7", 7, virtualSlot(&ActionRecord::getPayload7)},
      {"getMessage", 8, virtualSlot(&ActionRecord::getMessage)},
      {"(first added by a subclass)", 11, virtualSlot(&Added<ActionRecord>::added)},
  });
}

// The per-CPU, per-interface and per-slice probe lists are at 3, 4 and 5, after the timestamp and
// node identity; added lands at 8.
TEST(ManagerInterfaceSlots, PerformanceProbe) {
  using corvalinthus::PerformanceProbe;
  expectSlots({
      {"getTimestamp", 0, virtualSlot(&PerformanceProbe::getTimestamp)},
      {"getNodeName", 1, virtualSlot(&PerformanceProbe::getNodeName)},
      {"getNodeId", 2, virtualSlot(&PerformanceProbe::getNodeId)},
      {"getCPUProbes", 3, virtualSlot(&PerformanceProbe::getCPUProbes)},
      {"getNetworkProbes", 4, virtualSlot(&PerformanceProbe::getNetworkProbes)},
      {"getSliceProbes", 5, virtualSlot(&PerformanceProbe::getSliceProbes)},
      {"(first added by a subclass)", 8, virtualSlot(&Added<PerformanceProbe>::added)},
  });
}

// The core number at 0, then seven per-core figures at 1 to 7; added lands at 10.
TEST(ManagerInterfaceSlots, CPUProbe) {
  using corvalinthus::CPUProbe;
  expectSlots({
      {"getCore", 0, virtualSlot(&CPUProbe::getCore)},
      {"getUser", 1, virtualSlot(&CPUProbe::getUser)},
      {"getNice", 2, virtualSlot(&CPUProbe::getNice)},
      {"getSys", 3, virtualSlot(&CPUProbe::getSys)},
      {"getIdle", 4, virtualSlot(&CPUProbe::getIdle)},
      {"getIowait", 5, virtualSlot(&CPUProbe::getIowait)},
      {"getIrq", 6, virtualSlot(&CPUProbe::getIrq)},
      {"getSoftirq", 7, virtualSlot(&CPUProbe::getSoftirq)},
      {"(first added by a subclass)", 10, virtualSlot(&Added<CPUProbe>::added)},
  });
}

// The interface name is at 0, eight received counters at 1 to 8 and eight sent counters at 9 to 16
// in the same order, so each sent counter sits eight slots after its received twin, e.g. bytes at
// 1 and 9; added lands at 19.
TEST(ManagerInterfaceSlots, NetworkProbe) {
  using corvalinthus::NetworkProbe;
  expectSlots({
      {"getNICName", 0, virtualSlot(&NetworkProbe::getNICName)},
      {"getReceivedBytes", 1, virtualSlot(&NetworkProbe::getReceivedBytes)},
      {"getReceivedPackets", 2, virtualSlot(&NetworkProbe::getReceivedPackets)},
      {"getReceivedErrors", 3, virtualSlot(&NetworkProbe::getReceivedErrors)},
      {"getReceivedDrop", 4, virtualSlot(&NetworkProbe::getReceivedDrop)},
      {"getReceivedFifo", 5, virtualSlot(&NetworkProbe::getReceivedFifo)},
      {"getReceivedFrame", 6, virtualSlot(&NetworkProbe::getReceivedFrame)},
      {"getReceivedCompressed", 7, virtualSlot(&NetworkProbe::getReceivedCompressed)},
      {"getReceivedMulticast", 8, virtualSlot(&NetworkProbe::getReceivedMulticast)},
      {"getSentBytes", 9, virtualSlot(&NetworkProbe::getSentBytes)},
      {"getSentPackets", 10, virtualSlot(&NetworkProbe::getSentPackets)},
      {"getSentErrors", 11, virtualSlot(&NetworkProbe::getSentErrors)},
      {"getSentDrop", 12, virtualSlot(&NetworkProbe::getSentDrop)},
      {"getSentFifo", 13, virtualSlot(&NetworkProbe::getSentFifo)},
      {"getSentFrame", 14, virtualSlot(&NetworkProbe::getSentFrame)},
      {"getSentCompressed", 15, virtualSlot(&NetworkProbe::getSentCompressed)},
      {"getSentMulticast", 16, virtualSlot(&NetworkProbe::getSentMulticast)},
      {"(first added by a subclass)", 19, virtualSlot(&Added<NetworkProbe>::added)},
  });
}

// Sixteen readers, 0 to 15, with the custom payload's pointer at 14 ahead of its size at 15; added
// lands at 18.
TEST(ManagerInterfaceSlots, SliceProbe) {
  using corvalinthus::SliceProbe;
  expectSlots({
      {"getOperatorName", 0, virtualSlot(&SliceProbe::getOperatorName)},
      {"getOperatorId", 1, virtualSlot(&SliceProbe::getOperatorId)},
      {"getSliceId", 2, virtualSlot(&SliceProbe::getSliceId)},
      {"getSliceUId", 3, virtualSlot(&SliceProbe::getSliceUId)},
      {"getDataVolumeIn", 4, virtualSlot(&SliceProbe::getDataVolumeIn)},
      {"getEventCountIn", 5, virtualSlot(&SliceProbe::getEventCountIn)},
      {"getDataVolumeOut", 6, virtualSlot(&SliceProbe::getDataVolumeOut)},
      {"getEventCountOut", 7, virtualSlot(&SliceProbe::getEventCountOut)},
      {"getEventCountProcessing", 8, virtualSlot(&SliceProbe::getEventCountProcessing)},
      {"getStateSize", 9, virtualSlot(&SliceProbe::getStateSize)},
      {"getProcessingTime", 10, virtualSlot(&SliceProbe::getProcessingTime)},
      {"getQueueItemCount", 11, virtualSlot(&SliceProbe::getQueueItemCount)},
      {"getQueueSize", 12, virtualSlot(&SliceProbe::getQueueSize)},
      {"getQueueTimestamp", 13, virtualSlot(&SliceProbe::getQueueTimestamp)},
      {"getCustomPayload", 14, virtualSlot(&SliceProbe::getCustomPayload)},
      {"getCustomPayloadSize", 15, virtualSlot(&SliceProbe::getCustomPayloadSize)},
      {"(first added by a subclass)", 18, virtualSlot(&Added<SliceProbe>::added)},
  });
}

// Every outcome kind in table order: NOOP 0, then each _SUCCESS value with
// its _FAILED value right after it.
TEST(ManagerInterfaceValues, ActionsAreNumberedInTableOrder) {
  using namespace corvalinthus;
  // Pins the width as well as the values; the loop below compares them as int32_t.
  static_assert(sizeof(Action) == 4, "Action is 32 bits wide");
  // One NOOP and 21 SUCCESS/FAILED pairs make 43 entries, so pair k has SUCCESS at 2k-1 and FAILED
  // at 2k: DeployOperatorSlice is the fifth pair, giving 9 and 10. Inserting a kind anywhere but
  // the end renumbers every later entry and fails this table.
  const Action inOrder[] = {
      NOOP,
      CreateOperator_SUCCESS, CreateOperator_FAILED,
      RemoveOperator_SUCCESS, RemoveOperator_FAILED,
      WireOperator_SUCCESS, WireOperator_FAILED,
      UnwireOperator_SUCCESS, UnwireOperator_FAILED,
      DeployOperatorSlice_SUCCESS, DeployOperatorSlice_FAILED,
      RemoveOperatorSlice_SUCCESS, RemoveOperatorSlice_FAILED,
      LaunchOperatorSlice_SUCCESS, LaunchOperatorSlice_FAILED,
      LaunchOperatorSliceReceive_SUCCESS, LaunchOperatorSliceReceive_FAILED,
      LaunchOperatorSliceConsume_SUCCESS, LaunchOperatorSliceConsume_FAILED,
      LaunchOperatorSliceGenerate_SUCCESS, LaunchOperatorSliceGenerate_FAILED,
      LaunchOperatorSliceProcess_SUCCESS, LaunchOperatorSliceProcess_FAILED,
      LaunchOperatorSliceSend_SUCCESS, LaunchOperatorSliceSend_FAILED,
      TeardownOperatorSlice_SUCCESS, TeardownOperatorSlice_FAILED,
      TeardownOperatorSliceReceive_SUCCESS, TeardownOperatorSliceReceive_FAILED,
      TeardownOperatorSliceConsume_SUCCESS, TeardownOperatorSliceConsume_FAILED,
      TeardownOperatorSliceGenerate_SUCCESS, TeardownOperatorSliceGenerate_FAILED,
      TeardownOperatorSliceProcess_SUCCESS, TeardownOperatorSliceProcess_FAILED,
      TeardownOperatorSliceSend_SUCCESS, TeardownOperatorSliceSend_FAILED,
      CheckpointOperatorSlice_SUCCESS, CheckpointOperatorSlice_FAILED,
      RecoverOperatorSlice_SUCCESS, RecoverOperatorSlice_FAILED,
      SyncOperatorSlice_SUCCESS, SyncOperatorSlice_FAILED,
  };
  // Stops the test when the table does not hold 43 entries, so the fixed bound in the loop never
  // reads past the array.
  ASSERT_EQ(43u, sizeof inOrder / sizeof inOrder[0]);
  // Entry i must equal i, and the message names the position that differs.
  for (int i = 0; i < 43; ++i) EXPECT_EQ(i, static_cast<int32_t>(inOrder[i])) << "entry " << i;
}

// The modes are ALL 0, RECEIVE 1, CONSUME 2, GENERATE 3, PROCESS 4 and SEND 5. They are the
// argument of the two-argument launch and tear-down at slots 7 and 9, so PROCESS is passed as 4.
TEST(ManagerInterfaceValues, LaunchTeardownModesAreNumberedInOrder) {
  using corvalinthus::CloudControl;
  const CloudControl::LaunchTeardownMode inOrder[] = {
      CloudControl::ALL,     CloudControl::RECEIVE, CloudControl::CONSUME,
      CloudControl::GENERATE, CloudControl::PROCESS, CloudControl::SEND,
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(i, static_cast<int>(inOrder[i])) << "entry " << i;
}

}  // namespace
