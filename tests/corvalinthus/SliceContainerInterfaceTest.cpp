// The slice-container interface: its virtual-table slots (the transport's
// three callbacks first, the destructor's two entries, then its own from 5),
// and the text forms of the enumerations its configuration uses.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "corvalinthus/LockType.h"
#include "corvalinthus/OperatorSliceContainer.h"
#include "corvalinthus/StartStopType.h"
#include "support/VirtualSlot.h"

namespace {

using corvalinthus::OperatorSliceContainer;
using corvtest::virtualSlot;

// The layer types' own operations (processEvent) start after uninit.
struct SliceContainerProbe : OperatorSliceContainer {
  // A pure virtual declared in a type derived from the interface gets the first slot after every
  // inherited one, so SlotOrder can check that this first new entry lands at 52, straight after
  // uninit.
  virtual void added() = 0;
};

// Each virtual's slot is read from its member pointer and compared with the number listed beside
// it. Slots 3 and 4 have no entries because no member pointer can name a destructor.
TEST(SliceContainerInterface, SlotOrder) {
  // onReadDataAdapter and process are overloaded, so a bare &C::name would be ambiguous. These
  // typedefs let static_cast pick one overload for each entry.
  typedef void (OperatorSliceContainer::*ConnectionBytes)(char*, int, core::net::TCPConnection*);
  typedef void (OperatorSliceContainer::*SourceBytes)(void*, int, int);
  typedef bool (OperatorSliceContainer::*ProcessPass)();
  typedef void (OperatorSliceContainer::*Deliver)(corvalinthus::utils::BufferGC*);
  typedef OperatorSliceContainer C;
  // Each entry pairs a label, the expected slot and the slot taken from the member pointer, so a
  // failure can name the member that moved.
  corvtest::expectSlots({
      {"onReadDataPacket", 0, virtualSlot(&C::onReadDataPacket)},
      {"onReadDataAdapter(connection)", 1, virtualSlot(static_cast<ConnectionBytes>(&C::onReadDataAdapter))},
      {"onReadWriteError", 2, virtualSlot(&C::onReadWriteError)},
      {"init", 5, virtualSlot(&C::init)},
      {"getSliceId", 6, virtualSlot(&C::getSliceId)},
      {"getSliceUId", 7, virtualSlot(&C::getSliceUId)},
      {"setGeneratorInterval", 8, virtualSlot(&C::setGeneratorInterval)},
      {"setPriority", 9, virtualSlot(&C::setPriority)},
      {"setGeneratorTasks", 10, virtualSlot(&C::setGeneratorTasks)},
      {"setProcesserTasks", 11, virtualSlot(&C::setProcesserTasks)},
      {"start", 12, virtualSlot(&C::start)},
      {"stop", 13, virtualSlot(&C::stop)},
      {"registerUpstreamOperator", 14, virtualSlot(&C::registerUpstreamOperator)},
      {"unregisterUpstreamOperator", 15, virtualSlot(&C::unregisterUpstreamOperator)},
      {"registerUpstreamSlice", 16, virtualSlot(&C::registerUpstreamSlice)},
      {"unregisterUpstreamSlice", 17, virtualSlot(&C::unregisterUpstreamSlice)},
      {"registerDownstreamSlice", 18, virtualSlot(&C::registerDownstreamSlice)},
      {"unregisterDownstreamSlice", 19, virtualSlot(&C::unregisterDownstreamSlice)},
      {"registerStageSlice", 20, virtualSlot(&C::registerStageSlice)},
      {"unregisterStageSlice", 21, virtualSlot(&C::unregisterStageSlice)},
      {"onConnectAdapter", 22, virtualSlot(&C::onConnectAdapter)},
      {"onDisconnectAdapter", 23, virtualSlot(&C::onDisconnectAdapter)},
      {"onReadDataAdapter(source)", 24, virtualSlot(static_cast<SourceBytes>(&C::onReadDataAdapter))},
      {"onReplayAdapter", 25, virtualSlot(&C::onReplayAdapter)},
      {"onPruneAdapter", 26, virtualSlot(&C::onPruneAdapter)},
      {"generate", 27, virtualSlot(&C::generate)},
      {"process()", 28, virtualSlot(static_cast<ProcessPass>(&C::process))},
      {"process(bufferGC)", 29, virtualSlot(static_cast<Deliver>(&C::process))},
      {"triggerProcessing", 30, virtualSlot(&C::triggerProcessing)},
      {"sendEvent", 31, virtualSlot(&C::sendEvent)},
      {"serializeStateBucket", 32, virtualSlot(&C::serializeStateBucket)},
      {"deserializeStateBucket", 33, virtualSlot(&C::deserializeStateBucket)},
      {"getStateSize", 34, virtualSlot(&C::getStateSize)},
      {"getAverageProcessingTimePerTimeSlice", 35, virtualSlot(&C::getAverageProcessingTimePerTimeSlice)},
      {"getQueueItemCount", 36, virtualSlot(&C::getQueueItemCount)},
      {"getQueueSize", 37, virtualSlot(&C::getQueueSize)},
      {"getQueueTimestamp", 38, virtualSlot(&C::getQueueTimestamp)},
      {"getDataVolumeIn", 39, virtualSlot(&C::getDataVolumeIn)},
      {"getEventCountIn", 40, virtualSlot(&C::getEventCountIn)},
      {"getDataVolumeOut", 41, virtualSlot(&C::getDataVolumeOut)},
      {"getEventCountOut", 42, virtualSlot(&C::getEventCountOut)},
      {"getEventCountProcessing", 43, virtualSlot(&C::getEventCountProcessing)},
      {"getStateTimestamp", 44, virtualSlot(&C::getStateTimestamp)},
      {"onConnect", 45, virtualSlot(&C::onConnect)},
      {"connectToAdapter", 46, virtualSlot(&C::connectToAdapter)},
      {"bindAdapter", 47, virtualSlot(&C::bindAdapter)},
      {"disconnectAdapter", 48, virtualSlot(&C::disconnectAdapter)},
      {"writeDataAdapter", 49, virtualSlot(&C::writeDataAdapter)},
      {"readDataAdapter", 50, virtualSlot(&C::readDataAdapter)},
      {"uninit", 51, virtualSlot(&C::uninit)},
      {"(first added by a layer type)", 52, virtualSlot(&SliceContainerProbe::added)},
  });
}

// startStopTypeName and isStartStopType must agree: the three known values have their own names
// and count as modes. Anything else is named UNKNOWN and is not a mode.
TEST(SliceContainerInterface, StartStopTypeNames) {
  struct Case {
    int value;
    const char* name;
    bool mode;
  };
  // 3 is one past the last known value and -1 lies below the range; both must fall to UNKNOWN.
  for (const Case& c : std::vector<Case>{{0, "CONSUME", true},
                                         {1, "GENERATE", true},
                                         {2, "PROCESS", true},
                                         {3, "UNKNOWN", false},
                                         {-1, "UNKNOWN", false}}) {
    // Streaming the value makes a failure show which case it was, since the loop has no trace of
    // its own.
    EXPECT_STREQ(c.name, corvalinthus::startStopTypeName(c.value)) << c.value;
    EXPECT_EQ(c.mode, corvalinthus::isStartStopType(c.value)) << c.value;
  }
}

// The parameter is matched exactly: another case, a leading space or an empty string all give
// NOLOCK, the same as "nolock" itself.
TEST(SliceContainerInterface, LockTypeParameter) {
  struct Case {
    const char* value;
    corvalinthus::LockType lockType;
  };
  for (const Case& c : std::vector<Case>{{"spinlock", corvalinthus::SPINLOCK},
                                         {"mutexlock", corvalinthus::MUTEXLOCK},
                                         {"rwlock", corvalinthus::RWLOCK},
                                         {"nolock", corvalinthus::NOLOCK},
                                         {"SpinLock", corvalinthus::NOLOCK},
                                         {" spinlock", corvalinthus::NOLOCK},
                                         {"", corvalinthus::NOLOCK}}) {
    // The value is printed in quotes so that an empty string or a leading space can be seen in the
    // failure text.
    EXPECT_EQ(c.lockType, corvalinthus::lockTypeFromParameter(c.value)) << '"' << c.value << '"';
  }
}

}  // namespace
