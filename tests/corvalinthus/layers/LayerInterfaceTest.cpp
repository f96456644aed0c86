// The layer interface is called across the operator container, the slice
// containers and every layer type through fixed virtual-table slots.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "corvalinthus/layers/Layer.h"
#include "support/VirtualSlot.h"

namespace {

using corvalinthus::layers::Layer;
using corvtest::virtualSlot;

// Where LayerBase's own processEvent(BufferGC*, int) lands: right after the
// destructor's two entries.
struct LayerProbe : Layer {
  // A virtual first declared in a class derived from Layer is placed after every slot Layer
  // already has, so the test expects it at 53 to show that Layer's table ends with
  // shutDownAdapters at 52; slots 50 and 51 are not checked by the list below.
  virtual void added() = 0;
};

// Each entry gives a member's name, the index the test expects for it, and the index virtualSlot
// derives from its member pointer; inserting or reordering a virtual declaration in Layer shifts
// every later index, so the entries after it fail here rather than at the callers that use fixed
// slots.
TEST(LayerInterface, SlotOrder) {
  using corvalinthus::utils::BufferGC;
  // processEventBatch, updateState and onReadDataAdapter are overloaded, so taking their address
  // needs a member-pointer type to pick one; these typedefs give each overload's exact signature
  // for the static_casts in the list.
  typedef void (Layer::*BatchOfViews)(std::list<BufferGC*>*, int);
  typedef void (Layer::*BatchOfBytes)(void*, int, void*, int);
  typedef void (Layer::*StateOfViews)(corvalinthus::faulttolerance::RecoveryHandler*, int, int,
                                      std::list<BufferGC*>*);
  // The byte forms of processEventBatch and updateState each sit one slot after their
  // list-of-views form, at 31 and 33.
  typedef void (Layer::*StateOfBytes)(corvalinthus::faulttolerance::RecoveryHandler*, int, int, void*, int, void*);
  // The two onReadDataAdapter overloads are not neighbours: the connection form is expected at 37
  // and the slice form at 41, with onReadWriteError, onConnectAdapter and onDisconnectAdapter
  // between them.
  typedef void (Layer::*ConnectionBytes)(core::net::TCPConnection*, int, char*, int);
  typedef void (Layer::*SliceBytes)(int, void*, int, int);
  corvtest::expectSlots({
      {"getNodeId", 0, virtualSlot(&Layer::getNodeId)},
      {"getOperatorId", 1, virtualSlot(&Layer::getOperatorId)},
      {"setLayerType", 2, virtualSlot(&Layer::setLayerType)},
      {"deploySlice", 3, virtualSlot(&Layer::deploySlice)},
      {"removeSlice", 4, virtualSlot(&Layer::removeSlice)},
      {"hasSlices", 5, virtualSlot(&Layer::hasSlices)},
      {"registerStageSlice", 6, virtualSlot(&Layer::registerStageSlice)},
      {"unregisterStageSlice", 7, virtualSlot(&Layer::unregisterStageSlice)},
      {"unregisterStageSlices", 8, virtualSlot(&Layer::unregisterStageSlices)},
      {"syncReplicaSlice", 9, virtualSlot(&Layer::syncReplicaSlice)},
      {"checkpointNotifierSlice", 10, virtualSlot(&Layer::checkpointNotifierSlice)},
      {"registerDownstreamSlice", 11, virtualSlot(&Layer::registerDownstreamSlice)},
      {"unregisterDownstreamSlice", 12, virtualSlot(&Layer::unregisterDownstreamSlice)},
      {"unregisterDownstreamSlices", 13, virtualSlot(&Layer::unregisterDownstreamSlices)},
      {"registerUpstreamSlice", 14, virtualSlot(&Layer::registerUpstreamSlice)},
      {"unregisterUpstreamSlice", 15, virtualSlot(&Layer::unregisterUpstreamSlice)},
      {"unregisterUpstreamSlices", 16, virtualSlot(&Layer::unregisterUpstreamSlices)},
      {"start", 17, virtualSlot(&Layer::start)},
      {"stop", 18, virtualSlot(&Layer::stop)},
      {"updateSliceParameter", 19, virtualSlot(&Layer::updateSliceParameter)},
      {"checkpointSlice", 20, virtualSlot(&Layer::checkpointSlice)},
      {"recoverSlice", 21, virtualSlot(&Layer::recoverSlice)},
      {"layerSliceControl", 22, virtualSlot(&Layer::layerSliceControl)},
      {"sendLayerSliceControl", 23, virtualSlot(&Layer::sendLayerSliceControl)},
      {"processEvent", 24, virtualSlot(&Layer::processEvent)},
      {"disseminateEvent", 25, virtualSlot(&Layer::disseminateEvent)},
      {"prepareState", 26, virtualSlot(&Layer::prepareState)},
      {"disseminateState", 27, virtualSlot(&Layer::disseminateState)},
      {"submitGenerateTask", 28, virtualSlot(&Layer::submitGenerateTask)},
      {"submitProcessingTask", 29, virtualSlot(&Layer::submitProcessingTask)},
      {"processEventBatch(views)", 30, virtualSlot(static_cast<BatchOfViews>(&Layer::processEventBatch))},
      {"processEventBatch(bytes)", 31, virtualSlot(static_cast<BatchOfBytes>(&Layer::processEventBatch))},
      {"updateState(views)", 32, virtualSlot(static_cast<StateOfViews>(&Layer::updateState))},
      {"updateState(bytes)", 33, virtualSlot(static_cast<StateOfBytes>(&Layer::updateState))},
      {"checkpointCompleted", 34, virtualSlot(&Layer::checkpointCompleted)},
      {"stateSyncCompleted", 35, virtualSlot(&Layer::stateSyncCompleted)},
      {"onConnect", 36, virtualSlot(&Layer::onConnect)},
      {"onReadDataAdapter(connection)", 37, virtualSlot(static_cast<ConnectionBytes>(&Layer::onReadDataAdapter))},
      {"onReadWriteError", 38, virtualSlot(&Layer::onReadWriteError)},
      {"onConnectAdapter", 39, virtualSlot(&Layer::onConnectAdapter)},
      {"onDisconnectAdapter", 40, virtualSlot(&Layer::onDisconnectAdapter)},
      {"onReadDataAdapter(slice)", 41, virtualSlot(static_cast<SliceBytes>(&Layer::onReadDataAdapter))},
      {"connectToAdapter", 42, virtualSlot(&Layer::connectToAdapter)},
      {"bindAdapter", 43, virtualSlot(&Layer::bindAdapter)},
      {"disconnectAdapter", 44, virtualSlot(&Layer::disconnectAdapter)},
      {"writeDataAdapter", 45, virtualSlot(&Layer::writeDataAdapter)},
      {"readDataAdapter", 46, virtualSlot(&Layer::readDataAdapter)},
      {"sendCustomProbe", 47, virtualSlot(&Layer::sendCustomProbe)},
      {"triggerProcessing", 48, virtualSlot(&Layer::triggerProcessing)},
      {"collectPerformanceMetrics", 49, virtualSlot(&Layer::collectPerformanceMetrics)},
      {"shutDownAdapters", 52, virtualSlot(&Layer::shutDownAdapters)},
      {"(first added after the destructor)", 53, virtualSlot(&LayerProbe::added)},
  });
}

// isLayerType is expected to accept exactly the closed range from NOORDER to
// VIRTUALSYNCHRONYDELAYAGREEDELEGATE and reject everything else.
TEST(LayerInterface, LayerTypeRange) {
  using namespace corvalinthus::layers;
  // Pinning the ends' numeric values ties the literal bounds in the loops below to the enum: 13
  // accepted and 14 rejected only hold while the last type is 13.
  EXPECT_EQ(0, NOORDER);
  EXPECT_EQ(7, DETERMINISTICFIN);
  EXPECT_EQ(13, VIRTUALSYNCHRONYDELAYAGREEDELEGATE);
  // 0 and 13 are the two ends and 6 lies inside; -1 and 14 are one step outside each end, and 100
  // is far past the top.
  for (int value : {0, 6, 13}) EXPECT_TRUE(isLayerType(value)) << value;
  for (int value : {-1, 14, 100}) EXPECT_FALSE(isLayerType(value)) << value;
}

}  // namespace
