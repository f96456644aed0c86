// Neighbours of the common slice container for its tests: a layer that does
// nothing but hand requests to a scheduler and state to a callback, a
// scheduler over a real ThreadPool, a small operator with one counter per
// bucket, a minimal layer type (a FIFO of ints) over the common container,
// and operator configurations from parameter text.
#ifndef CORVALINTHUS_TESTS_LAYERS_SLICETESTSUPPORT_H_
#define CORVALINTHUS_TESTS_LAYERS_SLICETESTSUPPORT_H_

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvalinthus/DataPacketSender.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/layers/LayerBase.h"
#include <map>
#include "support/NullLayer.h"
#include "core/lang/SpinLock.h"
#include "core/util/Config.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/ProcessingScheduler.h"
#include "corvalinthus/ThreadPool.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"

namespace slicetest {

using corvalinthus::Buffer;
using corvalinthus::Operator;
using corvalinthus::OperatorSliceContainer;
using corvalinthus::StateTimestamp;

// An operator configuration holding `text` ("key = value" lines).
inline std::unique_ptr<corvalinthus::interface::OperatorConfigImpl> config(const std::string& text) {
  std::string copy = text;
  return std::unique_ptr<corvalinthus::interface::OperatorConfigImpl>(new corvalinthus::interface::OperatorConfigImpl(
      const_cast<char*>("testOperator"), nullptr, new core::util::Config(&copy[0], nullptr)));
}

// A layer with no behaviour of its own: processing and generator requests go
// to `scheduler` (or are only counted when there is none), prepareState to
// `onPrepareState`.
class TestLayer : public corvtest::NullLayer {
 public:
  explicit TestLayer(corvalinthus::ProcessingScheduler* scheduler = nullptr) : scheduler(scheduler) {}

  void submitGenerateTask(OperatorSliceContainer* slice, int interval) override {
    ++generateRequests;
    if (scheduler != nullptr) scheduler->submitGeneratorTask(slice, interval);
  }
  void submitProcessingTask(OperatorSliceContainer* slice, int priority) override {
    ++processingRequests;
    lastPriority = priority;
    if (scheduler != nullptr) scheduler->submitProcessingTask(slice, priority);
  }
  void prepareState(Operator* op, corvalinthus::faulttolerance::CheckpointHandler*, int bucketIndex,
                    std::list<Buffer*>* buffers, StateTimestamp* stateTimestamp) override {
    if (onPrepareState) onPrepareState(op, bucketIndex, buffers, stateTimestamp);
  }

  int getNodeId() override { return 1; }
  int getOperatorId() override { return 2; }

  corvalinthus::ProcessingScheduler* scheduler;  // not owned; may be null
  std::atomic<int> generateRequests{0};
  std::atomic<int> processingRequests{0};
  std::atomic<int> lastPriority{-1};
  std::function<void(Operator*, int, std::list<Buffer*>*, StateTimestamp*)> onPrepareState;
};

// Runs every request on a real ThreadPool: a processing request is one call
// of the slice's process(), a generator request one call of generate().
// Counts what is pending so a test can wait until nothing is left to run.
class PoolScheduler : public corvalinthus::ProcessingScheduler {
 public:
  explicit PoolScheduler(int threads) : pool(threads), work(boost::asio::make_work_guard(*pool.getIoService())) {
    pool.start();
  }
  ~PoolScheduler() override {
    work.reset();
    pool.join();
  }

  bool submitProcessingTask(OperatorSliceContainer* slice, int priority) override {
    if (priority < 0 || priority >= getPriorities()) return false;
    post([slice] { slice->process(); });
    return true;
  }
  void removeProcessingTask(OperatorSliceContainer*) override {}
  bool submitGeneratorTask(OperatorSliceContainer* slice, int interval) override {
    if (interval < 0) return false;
    post([slice] { slice->generate(); });
    return true;
  }
  int getPriorities() override { return 2; }

  // True once no request is pending or running (bounded: false means a hang).
  bool waitIdle() {
    std::unique_lock<std::mutex> guard(mutex);
    return idle.wait_for(guard, std::chrono::seconds(60), [this] { return pending == 0; });
  }

 private:
  void post(std::function<void()> run) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ++pending;
    }
    boost::asio::post(*pool.getIoService(), [this, run] {
      run();
      std::lock_guard<std::mutex> guard(mutex);
      if (--pending == 0) idle.notify_all();
    });
  }

  corvalinthus::ThreadPool pool;
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work;  // keeps the pool alive
  std::mutex mutex;
  std::condition_variable idle;
  int pending = 0;
};

// One int64 counter per bucket, serialized as 8 little-endian bytes. Counts
// the states it has handed out and not yet got back.
class CounterOperator : public Operator {
 public:
  void init(int, int, int, char*, int) override {}
  char* version() override { return const_cast<char*>("1.7.3"); }
  void* stateInit() override {
    ++liveStates;
    ++stateInits;
    return new int64_t(0);
  }
  int getStateSize(void*) override { return 8; }
  void freeState(void* state) override {
    --liveStates;
    delete static_cast<int64_t*>(state);
  }
  void onReleaseBuffer(void* buf, corvalinthus::BufferReleaseType) override { delete[] static_cast<char*>(buf); }
  void serializeState(void* state, std::list<Buffer*>* buffers) override {
    char* data = new char[8];
    std::memcpy(data, state, 8);
    buffers->push_back(new Buffer(data, 8));
  }
  void* deserializeState(std::list<Buffer*>* buffers) override {
    ++liveStates;
    int64_t* value = new int64_t(0);
    if (!buffers->empty() && buffers->front()->getSize() == 8) std::memcpy(value, buffers->front()->getData(), 8);
    return value;
  }
  void onConnectAdapter(int, int, corvalinthus::Collector*) override {}
  void onDisconnectAdapter(int, corvalinthus::Collector*) override {}
  void onReadAdapter(void*, int, int, corvalinthus::Collector*) override {}
  void onReplayAdapter(int64_t, corvalinthus::Collector*) override {}
  void onPruneAdapter(int64_t, corvalinthus::Collector*) override {}
  bool generate(corvalinthus::Collector*) override { return false; }
  void stateAccess(int, void*, int, corvalinthus::StateAccess*) override {}
  void process(int, void*, int, void*, corvalinthus::Collector*) override {}

  std::atomic<int> liveStates{0};
  std::atomic<int> stateInits{0};
};

// The smallest layer type over the common container: a FIFO of ints under a
// spin lock. A pass takes up to processingBatchSize items, hands each to
// `handler` and reports whether items are still waiting; the queue lock is
// released before the pass ends, which is where a lost wake-up hides.
class QueueSlice : public corvalinthus::layers::base::OperatorSliceContainer {
 public:
  QueueSlice(corvalinthus::layers::Layer* layer, std::shared_ptr<Operator> op,
             corvalinthus::interface::OperatorConfigImpl* config)
      : corvalinthus::layers::base::OperatorSliceContainer(layer, 0, 7, std::move(op), config) {}

  using corvalinthus::layers::base::OperatorSliceContainer::countEventIn;
  using corvalinthus::layers::base::OperatorSliceContainer::countEventOut;
  using corvalinthus::layers::base::OperatorSliceContainer::countProcessingPass;
  using corvalinthus::layers::base::OperatorSliceContainer::lockBucket;
  using corvalinthus::layers::base::OperatorSliceContainer::tryLockBucket;
  using corvalinthus::layers::base::OperatorSliceContainer::unlockBucket;

  void* bucketState(int bucketIndex) { return buckets[bucketIndex]; }

  // An event arrives: queued while consuming, then processing is triggered.
  void deliver(int item) {
    if (!isStarted(corvalinthus::CONSUME)) return;
    eventQueueLock.lock();
    queue.push_back(item);
    eventQueueLock.unlock();
    triggerProcessing();
  }

  bool process() override {
    passes.enter();
    bool more = false;
    if (isStarted(corvalinthus::PROCESS)) {
      std::vector<int> batch;
      eventQueueLock.lock();
      while (!queue.empty() && static_cast<int>(batch.size()) < processingBatchSize) {
        batch.push_back(queue.front());
        queue.pop_front();
      }
      eventQueueLock.unlock();
      for (int item : batch) handler(item);
      eventQueueLock.lock();
      more = !queue.empty();
      eventQueueLock.unlock();
    }
    // The gap between the last look at the queue and the end of the pass.
    if (!more) afterLastLook();
    passes.leave();
    flowController->onProcessComplete(getPriority(), more);
    return more;
  }

  bool generate() override {
    generatorCalls.enter();
    bool more = isStarted(corvalinthus::GENERATE) && generator && generator();
    generatorCalls.leave();
    flowController->onGenerateComplete(getGeneratorInterval(), more);
    return more;
  }

  size_t queued() {
    eventQueueLock.lock();
    size_t n = queue.size();
    eventQueueLock.unlock();
    return n;
  }

  // How many processing passes, and generator calls, ran at one time at
  // most: never more than the requests of the kind in flight.
  struct Concurrency {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    void enter() {
      int n = now.fetch_add(1) + 1;
      int m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
    }
    void leave() { now.fetch_sub(1); }
  };
  Concurrency passes;
  Concurrency generatorCalls;

  std::function<void(int)> handler = [](int) {};
  // Runs when a pass found the queue empty and has not ended yet.
  std::function<void()> afterLastLook = [] { std::this_thread::yield(); };
  std::function<bool()> generator;

  void onConnectAdapter(int, int) override {}
  void onDisconnectAdapter(int) override {}
  void onReadDataAdapter(void*, int, int) override {}
  void onReplayAdapter(int64_t) override {}
  void onPruneAdapter(int64_t) override {}
  void process(corvalinthus::utils::BufferGC*) override {}
  void sendEvent(corvalinthus::utils::BufferGC*) override {}
  int getQueueItemCount() override { return static_cast<int>(queued()); }
  int64_t getQueueSize() override { return 0; }
  int64_t getQueueTimestamp() override { return 0; }

 private:
  core::lang::SpinLock eventQueueLock;
  std::deque<int> queue;
};

// Operator records held in memory, one configuration text per operator id.
class ConfigTable : public corvalinthus::OperatorConfigSource {
 public:
  std::map<int, std::string> records;
  corvalinthus::interface::OperatorConfigImpl* getOperatorConfigImpl(int operatorId) override {
    return config(records[operatorId]).release();
  }
  void updateOperatorZookeeper(const std::string&, core::util::Config*, int) override {}
};

// Delivers every packet locally to the sink's layer, handing over the list,
// and a local batch's handles as the node does.
class LocalSender : public corvalinthus::DataPacketSender {
 public:
  corvalinthus::layers::LayerBase* sink = nullptr;
  void dataPacketRPC(int, int, int sliceId, std::list<corvalinthus::utils::BufferGC*>* buffersGC, int) override {
    sink->processEventBatch(buffersGC, sliceId);
  }
  void deliverLocalEvents(int, int, int sliceId, corvalinthus::utils::BufferGC* const* handles, int count,
                          int) override {
    sink->processEventHandles(handles, count, sliceId);
  }
};

}  // namespace slicetest

#endif  // CORVALINTHUS_TESTS_LAYERS_SLICETESTSUPPORT_H_
