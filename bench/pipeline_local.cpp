// Throughput of the in-process data path, per processing thread. Two
// pipelines, each of unordered slices behind one LayerBase per operator,
// the outgoing packets of one operator handed straight to the next one's
// layer:
//   source -> sink            the source forwards every event (its payload
//                             without a copy) to the sink;
//   source -> counter -> sink the counter slice counts every event per key
//                             in its state (bucket = key modulo its buckets,
//                             write-locked per event, as a keyed operator
//                             does) and forwards the event, payload
//                             without a copy, to the sink.
// Every operator has one slice per processing thread, keys are routed to the
// slices by key range, and the slices run on a processing pool of 1, 2 or 4
// threads under the node's own scheduler (NodeScheduler over a ThreadPool).
// The one-thread counter pipeline runs three times: with its two threads
// (the producer and the processing thread) wherever the kernel puts them,
// on one core, and on two cores (see Placement); the others run unpinned.
// Outputs leave through the node-level batch of the downstream node (the
// default, one batch that every sending slice shares); the counter pipeline
// with several threads runs once more with slice-level batches, one per
// downstream slice.
// The main thread creates the input events (100-byte payloads, 100 keys in
// turn) and hands each to the source layer as a local packet of one event
// arrives (delivered, then only the slice it reached woken).
//
// The baseline runs the same number of 100-byte events through the same
// thread layout with nothing but std::deque queues under a mutex: one lane
// per processing thread, the producer pushes each event into the first
// queue of its key's lane, the lane's thread moves it through one queue per
// slice of the pipeline (counting it per key at the counter's hop) and takes
// it from the last one, as the slices do.
//
// Both paths keep at most about kInFlight events between producer and sink,
// so a producer faster than the pipeline does not fill the memory; a
// producer that is that far ahead sleeps until half of them have arrived. Every
// round is bounded by an event count and a time limit; the best of kRounds
// counts (other work on a shared machine only ever slows a round down).
// A round fails the program when an event is lost or a key's count is wrong.
//
// Allocations are counted by this program's own operator new: in total per
// event, and those of the producing thread alone (the input event and its
// handle), which the pipeline itself does not cause. The engine's block pool
// takes its chunks (64 blocks each) through operator new, so a pooled event
// object, view or record counts once per chunk it needed, not per event.
//
// Prints a table and writes it as CSV to the first argument, or to
// pipeline_local.csv next to this program.
//
// The ring baseline (runRing) is the bytes alone: one thread per stage,
// records copied through lock-free rings; it is measured beside the
// one-thread layouts, and "x ring" is each path's rate over it.
//
// Usage: bench_pipeline_local [csv-path] [seconds-per-round] [engine|deque|ring|all]
// [threads] [pipeline] (the third argument runs one path alone, for a
// profiler, and the ratios need all; the fourth runs only the layouts of
// that many threads, the fifth only the pipelines whose name contains it).
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "BenchSupport.h"
#include "core/lang/ReadWriteLock.h"
#include "corvalinthus/NodeScheduler.h"
#include "corvalinthus/ProcessingScheduler.h"
#include "corvalinthus/ThreadPool.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/EventHandle.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/SliceTestSupport.h"

// Allocation counter: every operator new of the program (all threads), and
// per thread, so the producer's share can be told apart.
namespace {

std::atomic<long> allocations{0};
thread_local long threadAllocations = 0;

void* countedAlloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  ++threadAllocations;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  ++threadAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using corvalinthus::Collector;
using corvalinthus::layers::Event;
using corvalinthus::layers::LayerBase;
using corvalinthus::utils::BufferGC;
using slicetest::ConfigTable;
using slicetest::LocalSender;
typedef std::chrono::steady_clock Clock;

const int kNode = 1;
const int kSourceOperator = 1;
const int kSinkOperator = 2;
const int kCounterOperator = 3;
const int kPayload = 100;
const int kKeys = 100;  // keys 0 .. 99, one after the other
const int kCounterBuckets = 8;
// Per round; CORV_BENCH_EVENTS sets another bound (for a profiler run of a
// fixed size).
long kMaxEvents = 4000000;
const long kInFlight = 65536;
int kRounds = 3;  // CORV_BENCH_ROUNDS sets another count
const int kMaxThreads = 8;
// The producer looks at the sink's count once per this many events.
const long kThrottleStride = 64;

double processCpuSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Where the producer and the processing threads run: wherever the kernel
// puts them, all on one core, or the producer on one core and the
// processing threads on another. The cost of handing an event from one
// thread to another depends on it more than on anything the pipeline does
// (on one core the event's block and the queue's lines never leave the
// cache; on two every event's lines cross between the cores), so an
// unpinned round may land on either and its figures vary with that.
enum class Placement { kAny, kOneCore, kTwoCores };

const char* placementName(Placement placement) {
  switch (placement) {
    case Placement::kOneCore:
      return "one core";
    case Placement::kTwoCores:
      return "two cores";
    default:
      return "any";
  }
}

// One measured case: the pipeline, the number of processing threads and
// where the threads run.
struct Layout {
  const char* pipeline;
  bool counter;  // source -> counter -> sink, else source -> sink
  int threads;
  bool sliceLevel;  // "networkBatchingMode = sliceLevel" for the sending operators
  Placement placement;
  int hops() const { return counter ? 3 : 2; }
  const char* batching() const { return sliceLevel ? "slice" : "node"; }
};

// The cores the calling thread may run on.
std::vector<int> allowedCores() {
  std::vector<int> cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
  }
  return cores;
}

// Pins one round's threads as its layout says, on the first two allowed
// cores: the processing threads inherit the calling thread's cores when
// they are made between workers() and producer(), the calling thread (the
// producer) keeps the producer's core until the round ends, when it gets
// back what it had.
class Pinning {
 public:
  explicit Pinning(Placement placement) : placement(placement), cores(allowedCores()) {
    CPU_ZERO(&saved);
    pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved);
  }
  ~Pinning() {
    if (placement != Placement::kAny) pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
  }
  // Whether this machine has the cores the placement needs.
  static bool possible(Placement placement) {
    return placement != Placement::kTwoCores || allowedCores().size() >= 2;
  }
  void workers() {
    if (placement == Placement::kAny) return;
    pinTo(placement == Placement::kTwoCores ? cores.at(1) : cores.at(0));
  }
  void producer() {
    if (placement == Placement::kAny) return;
    pinTo(cores.at(0));
  }

 private:
  static void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }

  Placement placement;
  std::vector<int> cores;  // allowed when the round started
  cpu_set_t saved;
};

struct Result {
  long events = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  long allocations = 0;
  long producerAllocations = 0;
  double rate() const { return seconds > 0 ? events / seconds : 0; }
  double cpuMicros() const { return events > 0 ? cpuSeconds * 1e6 / events : 0; }
  double allocs() const { return events > 0 ? double(allocations) / events : 0; }
  double producerAllocs() const { return events > 0 ? double(producerAllocations) / events : 0; }
};

// One round's measurement, from its first event to the arrival of the
// last: the time, the process's CPU time and the allocations of all threads
// and of the producer (the constructing thread). more() tells the producer
// whether to go on after `produced` events (up to kMaxEvents, or the
// round's time, looked at once per 1024 events).
class Round {
 public:
  explicit Round(double seconds)
      : allocationsBefore(allocations.load()),
        producerBefore(threadAllocations),
        cpuBefore(processCpuSeconds()),
        start(Clock::now()),
        deadline(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}
  bool more(long produced) const {
    return produced < kMaxEvents && ((produced & 1023) != 0 || Clock::now() < deadline);
  }
  // The figures once `produced` events have arrived.
  Result finish(long produced) const {
    Result result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuSeconds = processCpuSeconds() - cpuBefore;
    result.allocations = allocations.load() - allocationsBefore;
    result.producerAllocations = threadAllocations - producerBefore;
    result.events = produced;
    return result;
  }

 private:
  long allocationsBefore;
  long producerBefore;
  double cpuBefore;
  Clock::time_point start;
  Clock::time_point deadline;
};

// The lane (slice index) of a key when `lanes` slices share the keys by
// range, as the key-range partitioner over kKeys keys divides them.
int laneOf(int key, int lanes) { return static_cast<int>(static_cast<long>(key) * lanes / kKeys); }

// How many of `events` produced events carry `key` (keys in turn).
long expectedPerKey(long events, int key) { return events / kKeys + (key < events % kKeys ? 1 : 0); }

// Events the sinks have seen, one counter per sink slice (each on its own
// cache line, so parallel sinks do not share one), and a bounded wait for a
// number of them.
class SinkCount {
 public:
  // The count's increment and the waiter's announcement are both
  // sequentially consistent, so either the adder sees the waiter or the
  // waiter's own look sees the count: no wake-up is lost.
  void add(int lane) {
    lanes[lane].count.fetch_add(1, std::memory_order_seq_cst);
    long n = waitingFor.load(std::memory_order_seq_cst);
    if (n != LONG_MAX && get() >= n) {
      std::lock_guard<std::mutex> guard(mutex);
      done.notify_all();
    }
  }
  long get() const {
    long sum = 0;
    for (const Lane& lane : lanes) sum += lane.count.load(std::memory_order_seq_cst);
    return sum;
  }
  bool waitFor(long n) {
    waitingFor.store(n, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> guard(mutex);
    bool reached = done.wait_for(guard, std::chrono::seconds(30), [&] { return get() >= n; });
    waitingFor.store(LONG_MAX, std::memory_order_release);
    return reached;
  }
  // Holds the producer while kInFlight events are between it and the sink,
  // asleep until half of them have arrived, so that waiting costs no CPU
  // (the figure counts the whole process).
  void throttle(long produced) {
    if (produced % kThrottleStride != 0 || produced - get() < kInFlight) return;
    waitFor(produced - kInFlight / 2);
  }

 private:
  struct alignas(64) Lane {
    std::atomic<long> count{0};
  };
  Lane lanes[kMaxThreads];
  std::atomic<long> waitingFor{LONG_MAX};
  std::mutex mutex;
  std::condition_variable done;
};

// The processing pool as the node runs it: the node's scheduler with one
// task per thread over a ThreadPool of that many threads, and the slice
// lock its visits take (the bench holds the writer side while it removes
// slices). Deleting it joins the pool before the scheduler goes.
class NodePool : public corvalinthus::ProcessingScheduler {
 public:
  explicit NodePool(int threads)
      : sliceLock(true),
        pool(threads),
        work(boost::asio::make_work_guard(*pool.getIoService())),
        running(true),
        scheduler(pool.getIoService(), threads, 1, &sliceLock, &running, [](int) { return true; }) {
    pool.start();
  }
  ~NodePool() override {
    work.reset();
    pool.join();
  }

  bool submitProcessingTask(corvalinthus::OperatorSliceContainer* slice, int priority) override {
    return scheduler.submitProcessingTask(slice, priority);
  }
  void removeProcessingTask(corvalinthus::OperatorSliceContainer* slice) override {
    scheduler.removeProcessingTask(slice);
  }
  bool submitGeneratorTask(corvalinthus::OperatorSliceContainer* slice, int interval) override {
    return scheduler.submitGeneratorTask(slice, interval);
  }
  int getPriorities() override { return scheduler.getPriorities(); }

  // True once no processing task is left (bounded: false means a hang). A
  // task may still take its slot back to look again; removing slices under
  // the writer side of sliceLock waits for that look.
  bool waitIdle() {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (scheduler.getActiveTasks() != 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  core::lang::ReadWriteLock sliceLock;

 private:
  corvalinthus::ThreadPool pool;
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work;  // keeps the pool alive
  std::atomic<bool> running;  // the node's "not shutting down" flag
  corvalinthus::NodeScheduler scheduler;
};

// The source: forwards every event, its payload without a copy.
class Forwarder : public slicetest::CounterOperator {
 public:
  void process(int key, void* payload, int size, void*, Collector* collector) override {
    collector->emitEvent(key, 0, payload, size);
  }
};

// The counter: per bucket, a map key -> events seen, locked for writing
// around each event. Keeps the buckets it created so the bench can check
// every key's count after a round (with no event in flight).
class KeyCount : public slicetest::CounterOperator {
 public:
  typedef std::unordered_map<int, int64_t> Counts;

  void init(int, int, int stateAccessBuckets, char*, int) override {
    buckets = stateAccessBuckets > 0 ? stateAccessBuckets : 1;
  }
  void* stateInit() override {
    Counts* counts = new Counts();
    states.push_back(counts);
    return counts;
  }
  int getStateSize(void* state) override { return static_cast<int>(static_cast<Counts*>(state)->size()) * 12; }
  void freeState(void* state) override {
    for (auto it = states.begin(); it != states.end(); ++it) {
      if (*it == state) {
        states.erase(it);
        break;
      }
    }
    delete static_cast<Counts*>(state);
  }
  // Entries of int32 key and int64 count in host order; the bench never
  // moves a state, these only keep the two operations true to the type.
  void serializeState(void* state, std::list<corvalinthus::Buffer*>* out) override {
    const Counts& counts = *static_cast<Counts*>(state);
    char* data = new char[counts.size() * 12 + 1];
    char* at = data;
    for (const auto& entry : counts) {
      int32_t key = entry.first;
      std::memcpy(at, &key, 4);
      std::memcpy(at + 4, &entry.second, 8);
      at += 12;
    }
    out->push_back(new corvalinthus::Buffer(data, static_cast<int>(at - data)));
  }
  void* deserializeState(std::list<corvalinthus::Buffer*>* in) override {
    Counts* counts = new Counts();
    for (corvalinthus::Buffer* buffer : *in) {
      const char* data = static_cast<const char*>(buffer->getData());
      for (int off = 0; off + 12 <= buffer->getSize(); off += 12) {
        int32_t key;
        int64_t count;
        std::memcpy(&key, data + off, 4);
        std::memcpy(&count, data + off + 4, 8);
        (*counts)[key] = count;
      }
    }
    states.push_back(counts);
    return counts;
  }
  void stateAccess(int key, void*, int, corvalinthus::StateAccess* access) override {
    int bucket = key % buckets;
    access->setKey(bucket < 0 ? bucket + buckets : bucket);
    access->setAccessType(corvalinthus::WRITELOCK);
  }
  void process(int key, void* payload, int size, void* state, Collector* collector) override {
    if (state != nullptr) ++(*static_cast<Counts*>(state))[key];
    collector->emitEvent(key, 0, payload, size);
  }

  // The count of `key` over every bucket.
  int64_t countOf(int key) const {
    int64_t sum = 0;
    for (const Counts* counts : states) {
      auto found = counts->find(key);
      if (found != counts->end()) sum += found->second;
    }
    return sum;
  }

 private:
  int buckets = 1;
  std::vector<Counts*> states;  // created on the deploying thread, read after the round
};

// The sink: counts the events that arrive whole into its slice's lane.
class Sink : public slicetest::CounterOperator {
 public:
  explicit Sink(SinkCount* sinkCount) : sinkCount(sinkCount) {}
  void init(int sliceId, int, int, char*, int) override { lane = sliceId; }
  void process(int, void*, int size, void*, Collector*) override {
    if (size == kPayload) sinkCount->add(lane);
  }

 private:
  SinkCount* sinkCount;
  int lane = 0;
};

// The slice uid of slice `sliceId` of an operator.
int sliceUIdOf(int operatorId, int sliceId) { return operatorId * 100 + sliceId; }

// Deploys `threads` slices of the operator, the objects from `make`.
template <class Make>
void deploy(LayerBase* layer, int operatorId, int threads, Make make) {
  for (int i = 0; i < threads; ++i) layer->deploySlice(i, sliceUIdOf(operatorId, i), make(i));
}

// Wires every slice of `up` to every slice of `down` (keys pick the slice).
void wire(LayerBase* up, LayerBase* down, int threads) {
  for (int u = 0; u < threads; ++u) {
    for (int d = 0; d < threads; ++d) {
      int upUId = sliceUIdOf(up->getOperatorId(), u);
      int downUId = sliceUIdOf(down->getOperatorId(), d);
      down->registerUpstreamSlice(kNode, up->getOperatorId(), u, upUId, downUId);
      up->registerDownstreamSlice(kNode, down->getOperatorId(), d, downUId, upUId);
    }
  }
}

void startAll(LayerBase* layer, int threads) {
  for (int i = 0; i < threads; ++i) {
    layer->start(sliceUIdOf(layer->getOperatorId(), i), corvalinthus::CONSUME);
    layer->start(sliceUIdOf(layer->getOperatorId(), i), corvalinthus::PROCESS);
  }
}

void removeAll(LayerBase* layer, int threads) {
  for (int i = 0; i < threads; ++i) layer->removeSlice(i, sliceUIdOf(layer->getOperatorId(), i));
}

Result runEngine(const Layout& layout, double seconds) {
  const int threads = layout.threads;
  const std::string slices = "slices = " + std::to_string(threads) + "\nroutingKeyRangeSize = " +
                             std::to_string(kKeys) + "\nprocessingBatchSize = 64\nprocessingTasksProcessor = 1\n";
  // Node-level batches are the default.
  const std::string sending =
      std::string("sendingBatchSize = 1\n") + (layout.sliceLevel ? "networkBatchingMode = sliceLevel\n" : "");
  ConfigTable configs;
  configs.records[kSourceOperator] = slices + sending;
  configs.records[kCounterOperator] =
      slices + sending + "stateAccessBuckets = " + std::to_string(kCounterBuckets) + "\n";
  configs.records[kSinkOperator] = slices;
  Pinning pinning(layout.placement);
  pinning.workers();
  NodePool pool(threads);
  pinning.producer();
  LocalSender toCounter, toSink;
  SinkCount sinkCount;
  std::vector<std::shared_ptr<KeyCount>> counters;
  Result result;
  {
    LayerBase source(&configs, &pool, layout.counter ? &toCounter : &toSink, &pool.sliceLock, kNode,
                     kSourceOperator);
    std::unique_ptr<LayerBase> counter;
    if (layout.counter) {
      counter.reset(new LayerBase(&configs, &pool, &toSink, &pool.sliceLock, kNode, kCounterOperator));
    }
    LayerBase sink(&configs, &pool, nullptr, &pool.sliceLock, kNode, kSinkOperator);
    toCounter.sink = counter.get();
    toSink.sink = &sink;

    deploy(&source, kSourceOperator, threads, [](int) { return std::make_shared<Forwarder>(); });
    if (counter) {
      deploy(counter.get(), kCounterOperator, threads, [&](int) {
        counters.push_back(std::make_shared<KeyCount>());
        return counters.back();
      });
    }
    deploy(&sink, kSinkOperator, threads, [&](int) { return std::make_shared<Sink>(&sinkCount); });
    if (counter) {
      wire(&source, counter.get(), threads);
      wire(counter.get(), &sink, threads);
    } else {
      wire(&source, &sink, threads);
    }
    startAll(&sink, threads);
    if (counter) startAll(counter.get(), threads);
    startAll(&source, threads);

    Round round(seconds);
    long produced = 0;
    std::list<BufferGC*> packet(1, nullptr);  // one node, reused for every event
    while (round.more(produced)) {
      sinkCount.throttle(produced);
      BufferGC* handle = corvalinthus::layers::EventHandle::newHeldEvent(kPayload);
      Event* event = handle->castAs<Event>();
      event->setKey(static_cast<int>(produced % kKeys));
      event->setTimestamp(produced);
      event->setPayloadSize(kPayload);
      std::memset(event->getPayload(), 0, kPayload);
      packet.front() = handle;
      source.processEventBatchInternal(&packet);  // gives the reference back
      ++produced;
    }
    if (!sinkCount.waitFor(produced) || !pool.waitIdle()) {
      std::fprintf(stderr, "bench_pipeline_local: %s, %d threads: %ld of %ld events arrived\n", layout.pipeline,
                   threads, sinkCount.get(), produced);
      std::exit(1);
    }
    result = round.finish(produced);

    pool.sliceLock.lockWriter();
    for (int key = 0; key < kKeys; ++key) {
      int64_t counted = 0;
      for (const auto& c : counters) counted += c->countOf(key);
      if (counter && counted != expectedPerKey(produced, key)) {
        std::fprintf(stderr, "bench_pipeline_local: %d threads: key %d counted %lld times, sent %ld times\n", threads,
                     key, static_cast<long long>(counted), expectedPerKey(produced, key));
        std::exit(1);
      }
    }
    removeAll(&source, threads);
    if (counter) removeAll(counter.get(), threads);
    removeAll(&sink, threads);
    pool.sliceLock.unlock();
  }
  return result;
}

// The same layout with plain queues, one lane per processing thread: the
// producer pushes into the first queue of the key's lane, the lane's thread
// moves each event through the lane's other queues (one per further slice,
// counting it per key after the first hop when the pipeline has a counter)
// and takes it from the last one. A lane's thread sleeps on a condition
// variable while its first queue is empty.
Result runDeque(const Layout& layout, double seconds) {
  struct Item {
    int key;
    long timestamp;
    char payload[kPayload];
  };
  struct Lane {
    std::mutex firstLock;
    std::condition_variable wake;
    std::deque<Item*> first;
    std::mutex hopLocks[2];
    std::deque<Item*> hops[2];  // the queues of the second and third slice
    std::unordered_map<int, int64_t> counts;
    std::thread thread;
  };
  const int threads = layout.threads;
  const int furtherHops = layout.hops() - 1;
  std::atomic<bool> stop{false};
  SinkCount sinkCount;
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < threads; ++i) lanes.emplace_back(new Lane());
  Pinning pinning(layout.placement);
  pinning.workers();
  for (int i = 0; i < threads; ++i) {
    Lane* lane = lanes[i].get();
    lane->thread = std::thread([&, lane, i] {
      for (;;) {
        Item* item = nullptr;
        {
          std::unique_lock<std::mutex> guard(lane->firstLock);
          lane->wake.wait(guard, [&] { return !lane->first.empty() || stop.load(); });
          if (lane->first.empty()) return;
          item = lane->first.front();
          lane->first.pop_front();
        }
        for (int h = 0; h < furtherHops; ++h) {
          {
            std::lock_guard<std::mutex> guard(lane->hopLocks[h]);
            lane->hops[h].push_back(item);
          }
          {
            std::lock_guard<std::mutex> guard(lane->hopLocks[h]);
            item = lane->hops[h].front();
            lane->hops[h].pop_front();
          }
          if (layout.counter && h == 0) ++lane->counts[item->key];
        }
        if (item->payload[0] == 0) sinkCount.add(i);
        delete item;
      }
    });
  }
  pinning.producer();

  Result result;
  Round round(seconds);
  long produced = 0;
  while (round.more(produced)) {
    sinkCount.throttle(produced);
    Item* item = new Item;
    item->key = static_cast<int>(produced % kKeys);
    item->timestamp = produced;
    std::memset(item->payload, 0, kPayload);
    Lane* lane = lanes[laneOf(item->key, threads)].get();
    {
      std::lock_guard<std::mutex> guard(lane->firstLock);
      lane->first.push_back(item);
    }
    lane->wake.notify_one();
    ++produced;
  }
  bool arrived = sinkCount.waitFor(produced);
  result = round.finish(produced);
  for (auto& lane : lanes) {
    {
      std::lock_guard<std::mutex> guard(lane->firstLock);
      stop = true;
    }
    lane->wake.notify_one();
  }
  for (auto& lane : lanes) lane->thread.join();
  if (!arrived) {
    std::fprintf(stderr, "bench_pipeline_local: deque baseline, %d threads, lost events\n", threads);
    std::exit(1);
  }
  return result;
}

// A bounded lock-free queue between one producing and one consuming
// thread: a power-of-two array of records copied in and out, the two
// positions on cache lines of their own, each side keeping its last look at
// the other's position so that it reads that line only when it seems full
// (or empty). A side that finds no room (or nothing) spins a little, then
// yields its core, so that threads that share one core still progress.
template <class T>
class SpscRing {
 public:
  explicit SpscRing(size_t capacity) : slots(capacity), mask(capacity - 1) {}

  void push(const T& value) {
    const size_t at = tail.value.load(std::memory_order_relaxed);
    for (int spins = 0; at - headSeen >= slots.size(); ++spins) {
      headSeen = head.value.load(std::memory_order_acquire);
      if (at - headSeen >= slots.size()) pause(spins);
    }
    slots[at & mask] = value;
    tail.value.store(at + 1, std::memory_order_release);
  }
  void pop(T* value) {
    const size_t at = head.value.load(std::memory_order_relaxed);
    for (int spins = 0; at >= tailSeen; ++spins) {
      tailSeen = tail.value.load(std::memory_order_acquire);
      if (at >= tailSeen) pause(spins);
    }
    *value = slots[at & mask];
    head.value.store(at + 1, std::memory_order_release);
  }

 private:
  static void pause(int spins) {
    if (spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
  struct alignas(64) Position {
    std::atomic<size_t> value{0};
  };
  std::vector<T> slots;
  const size_t mask;
  Position head;                  // next slot to read; written by the consumer
  Position tail;                  // next slot to write; written by the producer
  alignas(64) size_t headSeen = 0;  // the producer's last look at head
  alignas(64) size_t tailSeen = 0;  // the consumer's last look at tail
};

// The physical limit of the local path: the same stages with nothing but
// the bytes moved between threads. One thread per stage of the pipeline
// (source, counter, sink; or source, sink), each taking 100-byte records
// from the ring before it and copying them into the ring after it; the
// producer fills the first ring. The counter stage counts per key; the
// sink checks every count at the end. A record of key -1 ends the round.
Result runRing(const Layout& layout, double seconds) {
  struct Record {
    int32_t key;
    int64_t number;
    char payload[kPayload];
  };
  const int stages = layout.hops();
  std::vector<std::unique_ptr<SpscRing<Record>>> rings;
  for (int i = 0; i < stages; ++i) rings.emplace_back(new SpscRing<Record>(1024));
  std::vector<int64_t> counts(kKeys, 0);
  long sunk = 0;
  Pinning pinning(layout.placement);
  pinning.workers();
  std::vector<std::thread> threads;
  for (int stage = 0; stage < stages; ++stage) {
    threads.emplace_back([&, stage] {
      const bool counter = layout.counter && stage == 1;
      const bool last = stage == stages - 1;
      Record record;
      for (;;) {
        rings[stage]->pop(&record);
        if (record.key >= 0) {
          if (counter) ++counts[record.key];
          if (last) ++sunk;
        }
        if (!last) rings[stage + 1]->push(record);
        if (record.key < 0) return;
      }
    });
  }
  pinning.producer();

  Result result;
  Round round(seconds);
  long produced = 0;
  Record record;
  std::memset(&record, 0, sizeof(record));
  while (round.more(produced)) {
    record.key = static_cast<int32_t>(produced % kKeys);
    record.number = produced;
    rings[0]->push(record);
    ++produced;
  }
  record.key = -1;
  rings[0]->push(record);
  for (std::thread& t : threads) t.join();
  result = round.finish(produced);
  bool exact = sunk == produced;
  for (int key = 0; key < kKeys && layout.counter; ++key) exact = exact && counts[key] == expectedPerKey(produced, key);
  if (!exact) {
    std::fprintf(stderr, "bench_pipeline_local: ring baseline, %s, lost events\n", layout.pipeline);
    std::exit(1);
  }
  return result;
}

// Best round by rate.
Result best(Result (*run)(const Layout&, double), const Layout& layout, double seconds) {
  Result top;
  for (int round = 0; round < kRounds; ++round) {
    Result r = run(layout, seconds);
    if (r.rate() > top.rate()) top = r;
  }
  return top;
}

}  // namespace

int main(int argc, char** argv) {
  std::string csvPath = argc > 1 ? argv[1] : benchsupport::defaultCsvPath(argv[0], "pipeline_local.csv");
  double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  if (seconds <= 0) seconds = 1.0;
  benchsupport::quietLogs();
  std::string only = argc > 3 ? argv[3] : "";
  int onlyThreads = argc > 4 ? std::atoi(argv[4]) : 0;
  // A fifth argument runs only the layouts whose pipeline name contains it.
  std::string onlyPipeline = argc > 5 ? argv[5] : "";
  if (const char* events = std::getenv("CORV_BENCH_EVENTS")) kMaxEvents = std::atol(events);
  if (const char* rounds = std::getenv("CORV_BENCH_ROUNDS")) kRounds = std::atoi(rounds);
  if (kMaxEvents <= 0) kMaxEvents = 4000000;
  if (kRounds <= 0) kRounds = 3;

  const Placement any = Placement::kAny;
  const Layout layouts[] = {
      {"source->sink", false, 1, false, any},
      {"source->counter->sink", true, 1, false, any},
      {"source->counter->sink", true, 1, false, Placement::kOneCore},
      {"source->counter->sink", true, 1, false, Placement::kTwoCores},
      {"source->counter->sink", true, 2, false, any},
      {"source->counter->sink", true, 4, false, any},
      {"source->counter->sink", true, 2, true, any},
      {"source->counter->sink", true, 4, true, any},
  };

  std::FILE* csv = std::fopen(csvPath.c_str(), "w");
  if (csv == nullptr) {
    std::fprintf(stderr, "bench_pipeline_local: cannot write %s\n", csvPath.c_str());
    return 1;
  }
  std::printf("Slices in one process, one slice per operator and processing thread, %d-byte payloads, "
              "best of %d rounds of up to %.2f s or %ld events\n",
              kPayload, kRounds, seconds, kMaxEvents);
  std::printf("CPU = us of the whole process per event; allocs = operator new calls per event "
              "(producer = of the thread creating the input events); x deque = events/s over the deque "
              "baseline of the same layout\n");
  std::printf("batches = the sending operators' networkBatchingMode (node or slice level)\n");
  std::printf("placement = where the producer and the processing threads run (any: where the kernel puts "
              "them; one core: all on one; two cores: the producer on one, the processing thread on another)\n");
  std::printf("ring = the bytes alone: one thread per stage, 100-byte records copied through bounded "
              "lock-free single-producer/single-consumer rings (one-thread layouts); x ring = events/s over it\n");
  std::printf("%-22s %-8s %-10s %-7s %7s %9s %12s %12s %8s %7s %9s %8s %7s\n", "pipeline", "batches", "placement",
              "path", "threads", "events", "events/s", "per thread", "CPU us", "allocs", "producer", "x deque",
              "x ring");
  std::fprintf(csv,
               "pipeline,batching,placement,path,threads,events,events_per_s,events_per_s_per_thread,"
               "cpu_us_per_event,allocs_per_event,producer_allocs_per_event,ratio_to_deque,ratio_to_ring\n");
  for (const Layout& layout : layouts) {
    if (onlyThreads > 0 && layout.threads != onlyThreads) continue;
    if (!onlyPipeline.empty() && std::string(layout.pipeline).find(onlyPipeline) == std::string::npos) continue;
    if (!Pinning::possible(layout.placement)) continue;
    Result engine = only == "deque" || only == "ring" ? Result() : best(runEngine, layout, seconds);
    Result plain = only == "engine" || only == "ring" ? Result() : best(runDeque, layout, seconds);
    // The ring's layout is one thread per stage whatever the processing
    // threads: measured beside the one-thread layouts only.
    Result ring = only != "engine" && only != "deque" && layout.threads == 1 ? best(runRing, layout, seconds) : Result();
    auto over = [](const Result& r, const Result& base) { return base.rate() > 0 ? r.rate() / base.rate() : 0; };
    const std::pair<const char*, const Result*> rows[] = {{"engine", &engine}, {"deque", &plain}, {"ring", &ring}};
    for (const auto& row : rows) {
      const Result& r = *row.second;
      if (r.events == 0) continue;
      double toDeque = over(r, plain), toRing = over(r, ring);
      std::printf("%-22s %-8s %-10s %-7s %7d %9ld %12.0f %12.0f %8.3f %7.2f %9.2f %8.3f %7.3f\n", layout.pipeline,
                  layout.batching(), placementName(layout.placement), row.first, layout.threads, r.events, r.rate(),
                  r.rate() / layout.threads, r.cpuMicros(), r.allocs(), r.producerAllocs(), toDeque, toRing);
      std::fprintf(csv, "%s,%s,%s,%s,%d,%ld,%.0f,%.0f,%.4f,%.3f,%.3f,%.4f,%.4f\n", layout.pipeline,
                   layout.batching(), placementName(layout.placement), row.first, layout.threads, r.events, r.rate(),
                   r.rate() / layout.threads, r.cpuMicros(), r.allocs(), r.producerAllocs(), toDeque, toRing);
    }
    std::fflush(stdout);
  }
  std::fclose(csv);
  std::printf("CSV: %s\n", csvPath.c_str());
  return 0;
}
