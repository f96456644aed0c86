// A compiled manager library calls the engine, and the engine calls it,
// through fixed virtual-table slots and fixed enumeration values. These
// tables pin every operation of the manager-side interfaces to its slot, the
// destructor right after the last operation, and every Action and
// LaunchTeardownMode value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corvalinthus/Action.h"
#include "corvalinthus/ActionRecord.h"
#include "corvalinthus/CPUProbe.h"
#include "corvalinthus/CloudControl.h"
#include "corvalinthus/Manager.h"
#include "corvalinthus/NetworkProbe.h"
#include "corvalinthus/PerformanceProbe.h"
#include "corvalinthus/SliceProbe.h"

namespace {

// On the Itanium C++ ABI a pointer to a virtual member function holds 1 +
// the byte offset of its virtual-table entry; -1 for a non-virtual one.
template <class MemberFunction>
int slotOf(MemberFunction memberFunction) {
  static_assert(sizeof(MemberFunction) == 2 * sizeof(uintptr_t), "Itanium member function pointer");
  uintptr_t words[2];
  memcpy(words, &memberFunction, sizeof words);
  if ((words[0] & 1) == 0) return -1;
  return static_cast<int>((words[0] - 1) / sizeof(void*));
}

// The operations of one interface in the order of their slots 0, 1, ...,
// ending with the first operation a subclass adds, which lands behind the
// destructor's two entries (complete and deleting).
struct Row {
  const char* operation;
  int slot;
};

void expectInSlotOrder(const std::vector<Row>& rows) {
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    EXPECT_EQ(static_cast<int>(i), rows[i].slot) << rows[i].operation;
  }
  EXPECT_EQ(static_cast<int>(rows.size()) + 1, rows.back().slot) << "destructor is not behind the last operation";
}

#define CORVTEST_ROW(cls, op) \
  Row { #op, slotOf(&cls::op) }

// Its first operation lands behind the interface's destructor.
template <class Interface>
struct Added : Interface {
  virtual void added() = 0;
};

TEST(ManagerInterfaceSlots, Manager) {
  using corvalinthus::Manager;
  expectInSlotOrder({
      CORVTEST_ROW(Manager, init),
      CORVTEST_ROW(Manager, version),
      CORVTEST_ROW(Manager, serializeState),
      CORVTEST_ROW(Manager, deserializeState),
      CORVTEST_ROW(Manager, onReleaseBuffer),
      CORVTEST_ROW(Manager, onNodeJoin),
      CORVTEST_ROW(Manager, onNodeLeave),
      CORVTEST_ROW(Manager, onPerformanceProbe),
      CORVTEST_ROW(Manager, onCustomProbe),
      CORVTEST_ROW(Manager, onActionCompleted),
      CORVTEST_ROW(Manager, onTimer),
      CORVTEST_ROW(Manager, onConnectAdapter),
      CORVTEST_ROW(Manager, onDisconnectAdapter),
      CORVTEST_ROW(Manager, onReadAdapter),
      {"(added by a subclass)", slotOf(&Added<Manager>::added)},
  });
}

TEST(ManagerInterfaceSlots, CloudControl) {
  using corvalinthus::CloudControl;
  typedef void (CloudControl::*BySlice)(int);
  typedef void (CloudControl::*BySliceAndMode)(int, CloudControl::LaunchTeardownMode);
  expectInSlotOrder({
      CORVTEST_ROW(CloudControl, createOperator),
      CORVTEST_ROW(CloudControl, removeOperator),
      CORVTEST_ROW(CloudControl, deployOperatorSlice),
      CORVTEST_ROW(CloudControl, removeOperatorSlice),
      CORVTEST_ROW(CloudControl, syncOperatorSlice),
      CORVTEST_ROW(CloudControl, migrateOperatorSlice),
      {"launchOperatorSlice(int)", slotOf(static_cast<BySlice>(&CloudControl::launchOperatorSlice))},
      {"launchOperatorSlice(int, mode)", slotOf(static_cast<BySliceAndMode>(&CloudControl::launchOperatorSlice))},
      {"tearDownOperatorSlice(int)", slotOf(static_cast<BySlice>(&CloudControl::tearDownOperatorSlice))},
      {"tearDownOperatorSlice(int, mode)", slotOf(static_cast<BySliceAndMode>(&CloudControl::tearDownOperatorSlice))},
      CORVTEST_ROW(CloudControl, updateNodeParameter),
      CORVTEST_ROW(CloudControl, updateSliceParameter),
      CORVTEST_ROW(CloudControl, checkpointOperatorSlice),
      CORVTEST_ROW(CloudControl, recoverOperatorSlice),
      CORVTEST_ROW(CloudControl, wireOperator),
      CORVTEST_ROW(CloudControl, unwireOperator),
      CORVTEST_ROW(CloudControl, shutDownNode),
      CORVTEST_ROW(CloudControl, connectToAdapter),
      CORVTEST_ROW(CloudControl, bindAdapter),
      CORVTEST_ROW(CloudControl, disconnectAdapter),
      CORVTEST_ROW(CloudControl, writeAdapter),
      CORVTEST_ROW(CloudControl, readAdapter),
      CORVTEST_ROW(CloudControl, checkpointManagerState),
      CORVTEST_ROW(CloudControl, shutDown),
      {"(added by a subclass)", slotOf(&Added<CloudControl>::added)},
  });
}

TEST(ManagerInterfaceSlots, ActionRecord) {
  using corvalinthus::ActionRecord;
  expectInSlotOrder({
      CORVTEST_ROW(ActionRecord, getAction),
      CORVTEST_ROW(ActionRecord, getPayload1),
      CORVTEST_ROW(ActionRecord, getPayload2),
      CORVTEST_ROW(ActionRecord, getPayload3),
      CORVTEST_ROW(ActionRecord, getPayload4),
      CORVTEST_ROW(ActionRecord, getPayload5),
      CORVTEST_ROW(ActionRecord, getPayload6),
      CORVTEST_ROW(ActionRecord, getPayload7),
      CORVTEST_ROW(ActionRecord, getMessage),
      {"(added by a subclass)", slotOf(&Added<ActionRecord>::added)},
  });
}

TEST(ManagerInterfaceSlots, PerformanceProbe) {
  using corvalinthus::PerformanceProbe;
  expectInSlotOrder({
      CORVTEST_ROW(PerformanceProbe, getTimestamp),
      CORVTEST_ROW(PerformanceProbe, getNodeName),
      CORVTEST_ROW(PerformanceProbe, getNodeId),
      CORVTEST_ROW(PerformanceProbe, getCPUProbes),
      CORVTEST_ROW(PerformanceProbe, getNetworkProbes),
      CORVTEST_ROW(PerformanceProbe, getSliceProbes),
      {"(added by a subclass)", slotOf(&Added<PerformanceProbe>::added)},
  });
}

TEST(ManagerInterfaceSlots, CPUProbe) {
  using corvalinthus::CPUProbe;
  expectInSlotOrder({
      CORVTEST_ROW(CPUProbe, getCore),
      CORVTEST_ROW(CPUProbe, getUser),
      CORVTEST_ROW(CPUProbe, getNice),
      CORVTEST_ROW(CPUProbe, getSys),
      CORVTEST_ROW(CPUProbe, getIdle),
      CORVTEST_ROW(CPUProbe, getIowait),
      CORVTEST_ROW(CPUProbe, getIrq),
      CORVTEST_ROW(CPUProbe, getSoftirq),
      {"(added by a subclass)", slotOf(&Added<CPUProbe>::added)},
  });
}

TEST(ManagerInterfaceSlots, NetworkProbe) {
  using corvalinthus::NetworkProbe;
  expectInSlotOrder({
      CORVTEST_ROW(NetworkProbe, getNICName),
      CORVTEST_ROW(NetworkProbe, getReceivedBytes),
      CORVTEST_ROW(NetworkProbe, getReceivedPackets),
      CORVTEST_ROW(NetworkProbe, getReceivedErrors),
      CORVTEST_ROW(NetworkProbe, getReceivedDrop),
      CORVTEST_ROW(NetworkProbe, getReceivedFifo),
      CORVTEST_ROW(NetworkProbe, getReceivedFrame),
      CORVTEST_ROW(NetworkProbe, getReceivedCompressed),
      CORVTEST_ROW(NetworkProbe, getReceivedMulticast),
      CORVTEST_ROW(NetworkProbe, getSentBytes),
      CORVTEST_ROW(NetworkProbe, getSentPackets),
      CORVTEST_ROW(NetworkProbe, getSentErrors),
      CORVTEST_ROW(NetworkProbe, getSentDrop),
      CORVTEST_ROW(NetworkProbe, getSentFifo),
      CORVTEST_ROW(NetworkProbe, getSentFrame),
      CORVTEST_ROW(NetworkProbe, getSentCompressed),
      CORVTEST_ROW(NetworkProbe, getSentMulticast),
      {"(added by a subclass)", slotOf(&Added<NetworkProbe>::added)},
  });
}

TEST(ManagerInterfaceSlots, SliceProbe) {
  using corvalinthus::SliceProbe;
  expectInSlotOrder({
      CORVTEST_ROW(SliceProbe, getOperatorName),
      CORVTEST_ROW(SliceProbe, getOperatorId),
      CORVTEST_ROW(SliceProbe, getSliceId),
      CORVTEST_ROW(SliceProbe, getSliceUId),
      CORVTEST_ROW(SliceProbe, getDataVolumeIn),
      CORVTEST_ROW(SliceProbe, getEventCountIn),
      CORVTEST_ROW(SliceProbe, getDataVolumeOut),
      CORVTEST_ROW(SliceProbe, getEventCountOut),
      CORVTEST_ROW(SliceProbe, getEventCountProcessing),
      CORVTEST_ROW(SliceProbe, getStateSize),
      CORVTEST_ROW(SliceProbe, getProcessingTime),
      CORVTEST_ROW(SliceProbe, getQueueItemCount),
      CORVTEST_ROW(SliceProbe, getQueueSize),
      CORVTEST_ROW(SliceProbe, getQueueTimestamp),
      CORVTEST_ROW(SliceProbe, getCustomPayload),
      CORVTEST_ROW(SliceProbe, getCustomPayloadSize),
      {"(added by a subclass)", slotOf(&Added<SliceProbe>::added)},
  });
}

// Every outcome kind in table order: NOOP 0, then each _SUCCESS value with
// its _FAILED value right after it.
TEST(ManagerInterfaceValues, ActionsAreNumberedInTableOrder) {
  using namespace corvalinthus;
  static_assert(sizeof(Action) == 4, "Action is 32 bits wide");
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
  ASSERT_EQ(43u, sizeof inOrder / sizeof inOrder[0]);
  for (int i = 0; i < 43; ++i) EXPECT_EQ(i, static_cast<int32_t>(inOrder[i])) << "entry " << i;
}

TEST(ManagerInterfaceValues, LaunchTeardownModesAreNumberedInOrder) {
  using corvalinthus::CloudControl;
  const CloudControl::LaunchTeardownMode inOrder[] = {
      CloudControl::ALL,     CloudControl::RECEIVE, CloudControl::CONSUME,
      CloudControl::GENERATE, CloudControl::PROCESS, CloudControl::SEND,
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(i, static_cast<int>(inOrder[i])) << "entry " << i;
}

}  // namespace
