// A layer that does nothing: every operation of corvalinthus::layers::Layer
// returns at once (ids 0, no slices, no adapter endpoints). Test layers
// derive from it and override only what their test observes.
#ifndef CORVALINTHUS_TESTS_SUPPORT_NULLLAYER_H_
#define CORVALINTHUS_TESTS_SUPPORT_NULLLAYER_H_

#include <list>
#include <memory>

#include "corvalinthus/layers/Layer.h"

namespace corvtest {

// Every operation ignores its arguments and stores nothing, so no call changes what a later one
// returns; hasSlices() stays false even after deploySlice().
class NullLayer : public corvalinthus::layers::Layer {
 public:
  // Both ids are 0 on every instance, so a test that tells layers apart by id has to override
  // them.
  int getNodeId() override { return 0; }
  int getOperatorId() override { return 0; }
  void setLayerType(corvalinthus::layers::LayerType) override {}
  void deploySlice(int, int, std::shared_ptr<corvalinthus::Operator>) override {}
  void removeSlice(int, int) override {}
  bool hasSlices() override { return false; }
  void registerStageSlice(int, int, int, int, int) override {}
  void unregisterStageSlice(int, int, int, int, int) override {}
  void unregisterStageSlices(int) override {}
  void syncReplicaSlice(int, int, int, int, int, bool, int) override {}
  void checkpointNotifierSlice(int, bool) override {}
  void registerDownstreamSlice(int, int, int, int, int) override {}
  void unregisterDownstreamSlice(int, int, int, int, int) override {}
  void unregisterDownstreamSlices(int) override {}
  void registerUpstreamSlice(int, int, int, int, int) override {}
  void unregisterUpstreamSlice(int, int, int, int, int) override {}
  void unregisterUpstreamSlices(int) override {}
  void start(int, corvalinthus::StartStopType) override {}
  void stop(int, corvalinthus::StartStopType) override {}
  void updateSliceParameter(int, char*, char*) override {}
  void checkpointSlice(int, int) override {}
  void recoverSlice(int, int) override {}
  void layerSliceControl(int, LayerSliceControlMessage*) override {}
  void sendLayerSliceControl(int, int, int, int, LayerSliceControlMessage*) override {}
  void processEvent(corvalinthus::utils::BufferGC*) override {}
  void disseminateEvent(corvalinthus::utils::BufferGC*) override {}
  // The buffer list comes back exactly as it was passed in, with nothing added.
  void prepareState(corvalinthus::Operator*, corvalinthus::faulttolerance::CheckpointHandler*, int,
                    std::list<corvalinthus::Buffer*>*, corvalinthus::StateTimestamp*) override {}
  // disseminateState() is the one bool here that returns true, while hasSlices() returns false.
  bool disseminateState(int, int, int, int, int, std::list<corvalinthus::utils::BufferGC*>*, int, int) override {
    return true;
  }
  // Both submit calls drop the slice without calling it, so a HookSlice handed to this layer never
  // has process() or generate() run, and its counters stay at 0.
  void submitGenerateTask(corvalinthus::OperatorSliceContainer*, int) override {}
  void submitProcessingTask(corvalinthus::OperatorSliceContainer*, int) override {}
  // processEventBatch has two overloads, as do updateState and onReadDataAdapter. A derived layer
  // that overrides one of a pair hides the other for calls made through the derived type, unless
  // it adds a using-declaration for that name.
  void processEventBatch(std::list<corvalinthus::utils::BufferGC*>*, int) override {}
  void processEventBatch(void*, int, void*, int) override {}
  void updateState(corvalinthus::faulttolerance::RecoveryHandler*, int, int,
                   std::list<corvalinthus::utils::BufferGC*>*) override {}
  void updateState(corvalinthus::faulttolerance::RecoveryHandler*, int, int, void*, int, void*) override {}
  void checkpointCompleted(int, int) override {}
  void stateSyncCompleted(int, int) override {}
  void onConnect(core::net::TCPConnection*, int, int) override {}
  void onReadDataAdapter(core::net::TCPConnection*, int, char*, int) override {}
  void onReadWriteError(corvalinthus::TCPConnectionPool*, core::net::TCPConnection*, int, char*) override {}
  void onConnectAdapter(int, int, int) override {}
  void onDisconnectAdapter(int, int) override {}
  void onReadDataAdapter(int, void*, int, int) override {}
  // connectToAdapter returns -1 and bindAdapter a null server, so every adapter endpoint looks to
  // the caller as if it was never made.
  int connectToAdapter(corvalinthus::TCPConnectionPool*, char*, int) override { return -1; }
  core::net::TCPServer* bindAdapter(corvalinthus::utils::ConnectToken*, char*, int) override { return nullptr; }
  void disconnectAdapter(corvalinthus::TCPConnectionPool*, int, int) override {}
  void writeDataAdapter(void*, int, int) override {}
  void readDataAdapter(void*, int, int) override {}
  void shutDownAdapters() override {}
  void sendCustomProbe(int, void*, int) override {}
  void triggerProcessing() override {}
  // Nothing is written into the probe message; it keeps whatever it already held.
  void collectPerformanceMetrics(PerformanceProbeMessage*) override {}
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_NULLLAYER_H_
