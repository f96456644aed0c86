// A slice for tests of what runs a slice: its process() and generate() run
// hooks the test sets and count their calls; every other operation does
// nothing. The hooks run on whichever thread calls the slice; set them
// before it is handed to a scheduler.
#ifndef CORVALINTHUS_TESTS_SUPPORT_HOOKSLICE_H_
#define CORVALINTHUS_TESTS_SUPPORT_HOOKSLICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>

#include "corvalinthus/OperatorSliceContainer.h"

namespace corvtest {

// Every override except process(), generate() and getSliceUId() ignores its arguments and returns
// a fixed value: 0, -1 for the two adapter calls, or nullptr for the state timestamp.
class HookSlice : public corvalinthus::OperatorSliceContainer {
 public:
  // getSliceUId() returns the id given here, while getSliceId() returns 0 on every instance, so
  // only the UId tells two HookSlices apart.
  explicit HookSlice(int sliceUId) : sliceUId(sliceUId) {}

  // Both hooks start as empty lambdas, so process() and generate() can run before a test sets one.
  std::function<void()> onProcess = [] {};
  std::function<void()> onGenerate = [] {};
  // The counters are atomic because scheduler threads increment them while the test thread reads
  // them. Each is incremented only after its hook returns, so a count of n means n hook calls have
  // finished. A hook that blocks holds its count back, and one that throws leaves it unchanged.
  std::atomic<int> processed{0};
  std::atomic<int> generated{0};

  bool process() override {
    onProcess();
    processed.fetch_add(1);
    // Returns false on every call, whatever the hook did.
    return false;
  }
  bool generate() override {
    onGenerate();
    generated.fetch_add(1);
    return false;
  }
  int getSliceUId() override { return sliceUId; }

  void onReadDataPacket(char*, int, core::net::TCPConnection*) override {}
  void onReadDataAdapter(char*, int, core::net::TCPConnection*) override {}
  void onReadWriteError(char*, core::net::TCPConnection*) override {}
  void init() override {}
  int getSliceId() override { return 0; }
  void setGeneratorInterval(int) override {}
  void setPriority(int) override {}
  void setGeneratorTasks(int) override {}
  void setProcesserTasks(int) override {}
  void start(corvalinthus::StartStopType) override {}
  void stop(corvalinthus::StartStopType) override {}
  void registerUpstreamOperator(int, int, int) override {}
  void unregisterUpstreamOperator(int) override {}
  void registerUpstreamSlice(int, int, int, int) override {}
  void unregisterUpstreamSlice(int, int, int, int) override {}
  void registerDownstreamSlice(int, int, int, int) override {}
  void unregisterDownstreamSlice(int, int, int, int) override {}
  void registerStageSlice(int, int, int, int) override {}
  void unregisterStageSlice(int, int, int, int) override {}
  void onConnectAdapter(int, int) override {}
  void onDisconnectAdapter(int) override {}
  void onReadDataAdapter(void*, int, int) override {}
  void onReplayAdapter(int64_t) override {}
  void onPruneAdapter(int64_t) override {}
  // This overload is separate from the counted process() and counts nothing.
  void process(corvalinthus::utils::BufferGC*) override {}
  void triggerProcessing() override {}
  void sendEvent(corvalinthus::utils::BufferGC*) override {}
  void serializeStateBucket(corvalinthus::faulttolerance::CheckpointHandler*, int, bool) override {}
  void deserializeStateBucket(corvalinthus::faulttolerance::RecoveryHandler*, std::list<corvalinthus::Buffer*>*,
                              int) override {}
  int64_t getStateSize() override { return 0; }
  int64_t getAverageProcessingTimePerTimeSlice() override { return 0; }
  int getQueueItemCount() override { return 0; }
  int64_t getQueueSize() override { return 0; }
  int64_t getQueueTimestamp() override { return 0; }
  int getDataVolumeIn() override { return 0; }
  int64_t getEventCountIn() override { return 0; }
  int getDataVolumeOut() override { return 0; }
  int64_t getEventCountOut() override { return 0; }
  int64_t getEventCountProcessing() override { return 0; }
  corvalinthus::StateTimestamp* getStateTimestamp(int) override { return nullptr; }
  void onConnect(core::net::TCPConnection*, int, int) override {}
  // Both adapter calls return -1 and open nothing.
  int connectToAdapter(char*, int) override { return -1; }
  int bindAdapter(char*, int) override { return -1; }
  void disconnectAdapter(int) override {}
  void writeDataAdapter(void*, int, int) override {}
  void readDataAdapter(void*, int, int) override {}
  void uninit() override {}

 private:
  int sliceUId;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_HOOKSLICE_H_
