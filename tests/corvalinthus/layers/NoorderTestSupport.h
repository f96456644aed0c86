// Neighbours of the unordered slice container for its tests: a layer that
// records what the slice sends and generates (or routes generated events
// back into a slice), an operator whose calls are set per test, and input
// events that count their own deletion.
#ifndef CORVALINTHUS_TESTS_LAYERS_NOORDERTESTSUPPORT_H_
#define CORVALINTHUS_TESTS_LAYERS_NOORDERTESTSUPPORT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SliceTestSupport.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/noorder/OperatorSliceContainer.h"

namespace noordertest {

using corvalinthus::Collector;
using corvalinthus::StateAccess;
using corvalinthus::layers::Event;
using corvalinthus::utils::BufferGC;

inline void release(BufferGC* handle) {
  if (handle->decReferenceCounterAndTryToGarbageCollect()) delete handle;
}

// An input event that counts how many of its kind are alive, so a test sees
// that every queued event is deleted exactly once.
class CountedEvent : public Event {
 public:
  CountedEvent(int size, std::atomic<int>* live) : Event(size), live(live) { ++*live; }
  ~CountedEvent() override { --*live; }

 private:
  std::atomic<int>* live;
};

// A new input event counted in `live`, with key, timestamp and a payload of
// `size` bytes.
inline CountedEvent* newCounted(std::atomic<int>* live, int key, int64_t timestamp, int size) {
  CountedEvent* event = new CountedEvent(size, live);
  event->setKey(key);
  event->setTimestamp(timestamp);
  event->setPayloadSize(size);
  return event;
}

// newCounted's event wrapped in a handle that holds the deliverer's
// reference.
inline BufferGC* newInput(std::atomic<int>* live, int key, int64_t timestamp, int size) {
  BufferGC* handle = Event::newHandle(newCounted(live, key, timestamp, size));
  handle->incReferenceCounter();
  return handle;
}

// An input event with the given header and, in a payload of 8 bytes or
// more, `value` in its first 8 bytes.
inline CountedEvent* makeEvent(std::atomic<int>* live, int key, int64_t timestamp, int size, int64_t value,
                               int operatorId, int sliceId, int sliceUId, int bucketId) {
  CountedEvent* event = newCounted(live, key, timestamp, size);
  event->setOperatorId(operatorId);
  event->setSliceId(sliceId);
  event->setSliceUId(sliceUId);
  event->setBucketId(bucketId);
  if (size >= 8) std::memcpy(event->getPayload(), &value, 8);
  return event;
}

// Delivers an event as the layer does: a handle with the deliverer's
// reference around the slice's process. The handle's size is that of the
// event's own type, as the queue counts it.
template <class T>
void deliverEvent(corvalinthus::OperatorSliceContainer* slice, T* event) {
  BufferGC* handle = Event::newHandle(event);
  handle->incReferenceCounter();
  slice->process(handle);
  release(handle);
}

// Wires the source slice `sourceUId` of `source` to the sink slice `sinkUId`
// of `sink` (both slice id 0 on `node`) and starts consumption and
// processing of both.
inline void wireAndStart(corvalinthus::layers::LayerBase& source, int sourceUId, corvalinthus::layers::LayerBase& sink,
                         int sinkUId, int node) {
  sink.registerUpstreamSlice(node, source.getOperatorId(), 0, sourceUId, sinkUId);
  source.registerDownstreamSlice(node, sink.getOperatorId(), 0, sinkUId, sourceUId);
  for (auto slice : {std::make_pair(&sink, sinkUId), std::make_pair(&source, sourceUId)}) {
    slice.first->start(slice.second, corvalinthus::CONSUME);
    slice.first->start(slice.second, corvalinthus::PROCESS);
  }
}

// Hands `slice` an input whose payload is its timestamp t, from upstream
// replica (operatorId, sliceId, sliceUId), as the layer does: the layer's
// reference is released after the call, then processing is triggered.
inline void deliverTimestamp(corvalinthus::OperatorSliceContainer* slice, std::atomic<int>* live, int64_t t,
                             int operatorId, int sliceId, int sliceUId) {
  CountedEvent* event = new CountedEvent(8, live);
  event->setKey(0);
  event->setTimestamp(t);
  event->setOperatorId(operatorId);
  event->setSliceId(sliceId);
  event->setSliceUId(sliceUId);
  event->setPayloadSize(8);
  std::memcpy(event->getPayload(), &t, 8);
  BufferGC* handle = Event::newHandle(event);
  handle->incReferenceCounter();
  slice->process(handle);
  release(handle);
  slice->triggerProcessing();
}

// Records the slice's outputs (one reference each, released with the
// layer) and generated events; with `routeTo` set, generated events and
// processing triggers go into that slice, as the layer base routes them.
class RecordingLayer : public slicetest::TestLayer {
 public:
  explicit RecordingLayer(corvalinthus::ProcessingScheduler* scheduler = nullptr) : TestLayer(scheduler) {}
  ~RecordingLayer() override {
    for (BufferGC* handle : sent) release(handle);
    for (BufferGC* handle : generated) release(handle);
  }

  void disseminateEvent(BufferGC* handle) override {
    if (onDisseminate) onDisseminate(handle->castAs<Event>());
    std::lock_guard<std::mutex> guard(mutex);
    ++sentCount;
    if (keepSent) {
      handle->incReferenceCounter();
      sent.push_back(handle);
    }
  }
  void processEvent(BufferGC* handle) override {
    if (routeTo != nullptr) {
      routeTo->process(handle);
      return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    handle->incReferenceCounter();
    generated.push_back(handle);
  }
  void triggerProcessing() override {
    ++triggers;
    if (routeTo != nullptr) routeTo->triggerProcessing();
  }
  void submitGenerateTask(corvalinthus::OperatorSliceContainer* slice, int interval) override {
    generatedAtGenerateRequest.push_back(static_cast<int>(generated.size()));
    TestLayer::submitGenerateTask(slice, interval);
  }
  void checkpointNotifierSlice(int sliceUId, bool lockRequired) override {
    ++checkpoints;
    lastCheckpointSlice = sliceUId;
    lastCheckpointLockRequired = lockRequired;
    if (onCheckpoint) onCheckpoint();
  }
  void sendCustomProbe(int sliceUId, void*, int size) override { probes.push_back({sliceUId, size}); }
  int getOperatorId() override { return 12; }

  Event* sentEvent(size_t i) { return sent.at(i)->castAs<Event>(); }
  Event* generatedEvent(size_t i) { return generated.at(i)->castAs<Event>(); }

  std::mutex mutex;
  bool keepSent = true;
  std::vector<BufferGC*> sent;
  std::atomic<int> sentCount{0};
  std::vector<BufferGC*> generated;
  std::function<void(Event*)> onDisseminate;  // runs on the sending thread
  corvalinthus::OperatorSliceContainer* routeTo = nullptr;
  std::atomic<int> triggers{0};
  std::vector<int> generatedAtGenerateRequest;
  std::atomic<int> checkpoints{0};
  std::function<void()> onCheckpoint;  // runs inside the checkpoint point
  int lastCheckpointSlice = -1;
  bool lastCheckpointLockRequired = false;
  std::vector<std::pair<int, int>> probes;  // (slice uid, size)
};

// An operator whose stateAccess, process and generate are set by the test.
// Blocks it emits come from ownBuffer() and are counted when they come
// back; they are freed only with the operator, so no address is reused and
// a second return of one block shows.
class ScriptOperator : public slicetest::CounterOperator {
 public:
  ~ScriptOperator() override {
    for (char* block : blocks) delete[] block;
  }

  void stateAccess(int key, void* payload, int size, StateAccess* access) override {
    if (onStateAccess) onStateAccess(key, payload, size, access);
  }
  void process(int key, void* payload, int size, void* state, Collector* collector) override {
    if (onProcess) onProcess(key, payload, size, state, collector);
  }
  bool generate(Collector* collector) override { return onGenerate ? onGenerate(collector) : false; }
  void onReadAdapter(void* buf, int size, int sourceId, Collector* collector) override {
    if (onRead) onRead(buf, size, sourceId, collector);
  }
  void onReleaseBuffer(void* buf, corvalinthus::BufferReleaseType type) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++released[buf];
    if (type != corvalinthus::EventBuffer) ++wrongReleaseType;
  }

  char* ownBuffer(int size) {
    char* block = new char[size];
    std::lock_guard<std::mutex> guard(mutex);
    blocks.push_back(block);
    return block;
  }
  // True when every block handed out came back exactly once.
  bool everyBlockReleasedOnce() {
    std::lock_guard<std::mutex> guard(mutex);
    if (released.size() != blocks.size() || wrongReleaseType != 0) return false;
    for (auto& entry : released) {
      if (entry.second != 1) return false;
    }
    return true;
  }
  size_t blockCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return blocks.size();
  }

  std::function<void(int, void*, int, StateAccess*)> onStateAccess;
  std::function<void(int, void*, int, void*, Collector*)> onProcess;
  std::function<bool(Collector*)> onGenerate;
  std::function<void(void*, int, int, Collector*)> onRead;

 private:
  std::mutex mutex;
  std::vector<char*> blocks;
  std::map<void*, int> released;
  int wrongReleaseType = 0;
};

// One slice (slice id 2, uid 42) of an unordered container type with its
// operator and layer.
template <typename Container>
struct SliceOf {
  static constexpr int kSliceId = 2;
  static constexpr int kSliceUId = 42;

  // A `Container` made directly, so a test may use a derived container.
  explicit SliceOf(const std::string& parameters, corvalinthus::ProcessingScheduler* scheduler = nullptr)
      : layer(scheduler), op(std::make_shared<ScriptOperator>()) {
    auto configuration = slicetest::config(parameters);
    slice.reset(new Container(&layer, kSliceId, kSliceUId, op, configuration.get()));
    slice->init();
  }
  // A container of `layerType` made through the factory; the type's
  // container must be a `Container`.
  SliceOf(const std::string& parameters, corvalinthus::ProcessingScheduler* scheduler, int layerType)
      : layer(scheduler), op(std::make_shared<ScriptOperator>()) {
    auto configuration = slicetest::config(parameters);
    std::unique_ptr<corvalinthus::layers::base::OperatorSliceContainer> made(
        corvalinthus::layers::SliceContainerFactory::create(layerType, &layer, kSliceId, kSliceUId, op,
                                                            configuration.get()));
    slice.reset(dynamic_cast<Container*>(made.get()));
    if (!slice) throw std::logic_error("layer type " + std::to_string(layerType) + " makes another container");
    made.release();
    slice->init();
  }
  ~SliceOf() { close(); }

  void close() {
    if (!slice) return;
    slice->uninit();
    slice.reset();
  }
  void startAll() {
    slice->start(corvalinthus::CONSUME);
    slice->start(corvalinthus::PROCESS);
  }

  // Delivers one event as the layer does: a handle with the deliverer's
  // reference around the slice's process. Returns the event, which is
  // valid only while the slice holds it.
  Event* deliver(int key, int64_t timestamp, int size, int64_t value = 0, int operatorId = 5, int sliceId = 1,
               int sliceUId = 11, int bucketId = 0) {
    CountedEvent* event = makeEvent(&liveInputs, key, timestamp, size, value, operatorId, sliceId, sliceUId, bucketId);
    deliverEvent(slice.get(), event);
    return event;
  }

  std::atomic<int> liveInputs{0};
  RecordingLayer layer;
  std::shared_ptr<ScriptOperator> op;
  std::unique_ptr<Container> slice;
};

typedef SliceOf<corvalinthus::layers::noorder::OperatorSliceContainer> NoorderSlice;

// Holds the operator inside process() for one chosen event until opened.
// A thread may also only arrive (arrive), for another that waits to see it.
class Gate {
 public:
  void arrive() {
    std::lock_guard<std::mutex> guard(mutex);
    arrived = true;
    changed.notify_all();
  }
  void arriveAndWait() {
    std::unique_lock<std::mutex> guard(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait(guard, [this] { return open; });
  }
  void waitArrived() {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [this] { return arrived; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool open = false;
};

// What the operator saw: the sequence numbers it processed, in order, with
// the thread that processed each.
struct Seen {
  std::mutex mutex;
  std::vector<int64_t> order;
  std::vector<std::thread::id> threads;
  void add(int64_t seq) {
    std::lock_guard<std::mutex> guard(mutex);
    order.push_back(seq);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<int64_t> snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    return order;
  }
};

}  // namespace noordertest

#endif  // CORVALINTHUS_TESTS_LAYERS_NOORDERTESTSUPPORT_H_
