// Throughput of the in-process data path: a source slice forwarding every
// event (its payload without a copy) to a sink slice of the downstream
// operator, both unordered slices behind a LayerBase each, the source's
// outgoing packets handed straight to the sink's layer. Both slices are
// processed on one pool thread; the main thread creates the input events
// (100-byte payloads) and hands them to the source layer.
//
// The baseline runs the same number of 100-byte events through the same
// thread layout with nothing but two std::deque queues under a mutex: the
// main thread pushes into the first, the processing thread moves each event
// to the second and takes it from there, as the two slices do.
//
// Both paths keep at most kInFlight events between producer and sink, so
// a producer faster than the pipeline does not fill the memory. Every round
// is bounded by an event count and a time limit; the best of kRounds counts
// (other work on a shared machine only ever slows a round down).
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
// Usage: bench_pipeline_local [csv-path] [seconds-per-round] [engine|deque]
// (the third argument runs one path alone, for a profiler; the ratio needs
// both).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include "BenchSupport.h"
#include "corvalinthus/layers/SliceTestSupport.h"
#include "corvalinthus/DataPacketSender.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/EventHandle.h"
#include "corvalinthus/layers/LayerBase.h"

// Allocation counter: every operator new of the program (all threads), and
// per thread, so the producer's share can be told apart.
namespace {

using slicetest::ConfigTable;
using slicetest::LocalSender;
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
typedef std::chrono::steady_clock Clock;

const int kNode = 1;
const int kSource = 1;
const int kSink = 2;
const int kPayload = 100;
const long kMaxEvents = 4000000;  // per round
const long kInFlight = 65536;
const int kRounds = 3;

double processCpuSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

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

// Events the sink has seen, and a bounded wait for a number of them.
class SinkCount {
 public:
  void add() {
    long n = count.fetch_add(1, std::memory_order_release) + 1;
    if (n >= waitingFor.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> guard(mutex);
      done.notify_all();
    }
  }
  long get() const { return count.load(std::memory_order_acquire); }
  bool waitFor(long n) {
    waitingFor.store(n, std::memory_order_release);
    std::unique_lock<std::mutex> guard(mutex);
    return done.wait_for(guard, std::chrono::seconds(30), [&] { return get() >= n; });
  }
  // Holds the producer while kInFlight events are between it and the sink.
  void throttle(long produced) const {
    while (produced - get() >= kInFlight) std::this_thread::yield();
  }

 private:
  std::atomic<long> count{0};
  std::atomic<long> waitingFor{LONG_MAX};
  std::mutex mutex;
  std::condition_variable done;
};

class Forwarder : public slicetest::CounterOperator {
 public:
  void process(int key, void* payload, int size, void*, Collector* collector) override {
    collector->emitEvent(key, 0, payload, size);
  }
};

class Counter : public slicetest::CounterOperator {
 public:
  explicit Counter(SinkCount* sinkCount) : sinkCount(sinkCount) {}
  void process(int, void*, int size, void*, Collector*) override {
    if (size == kPayload) sinkCount->add();
  }

 private:
  SinkCount* sinkCount;
};

Result runEngine(double seconds) {
  ConfigTable configs;
  configs.records[kSource] = "slices = 1\nsendingBatchSize = 1\nprocessingBatchSize = 64\nprocessingTasksProcessor = 1\n";
  configs.records[kSink] = "slices = 1\nprocessingBatchSize = 64\nprocessingTasksProcessor = 1\n";
  slicetest::PoolScheduler scheduler(1);
  LocalSender sender;
  SinkCount sinkCount;
  Result result;
  {
    LayerBase source(&configs, &scheduler, &sender, nullptr, kNode, kSource);
    LayerBase sink(&configs, &scheduler, nullptr, nullptr, kNode, kSink);
    sender.sink = &sink;
    source.deploySlice(0, 11, std::make_shared<Forwarder>());
    sink.deploySlice(0, 21, std::make_shared<Counter>(&sinkCount));
    sink.registerUpstreamSlice(kNode, kSource, 0, 11, 21);
    source.registerDownstreamSlice(kNode, kSink, 0, 21, 11);
    sink.start(21, corvalinthus::CONSUME);
    sink.start(21, corvalinthus::PROCESS);
    source.start(11, corvalinthus::CONSUME);
    source.start(11, corvalinthus::PROCESS);

    long allocationsBefore = allocations.load();
    long producerBefore = threadAllocations;
    double cpuBefore = processCpuSeconds();
    Clock::time_point start = Clock::now(), deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                                   std::chrono::duration<double>(seconds));
    long produced = 0;
    while (produced < kMaxEvents && ((produced & 1023) != 0 || Clock::now() < deadline)) {
      sinkCount.throttle(produced);
      BufferGC* handle = corvalinthus::layers::EventHandle::make<Event>(kPayload);
      Event* event = handle->castAs<Event>();
      event->setKey(static_cast<int>(produced % 100));
      event->setTimestamp(produced);
      event->setPayloadSize(kPayload);
      std::memset(event->getPayload(), 0, kPayload);
      handle->incReferenceCounter();
      source.processEvent(handle);
      if (handle->decReferenceCounterAndTryToGarbageCollect()) delete handle;
      source.triggerProcessing();
      ++produced;
    }
    if (!sinkCount.waitFor(produced) || !scheduler.waitIdle()) {
      std::fprintf(stderr, "bench_pipeline_local: %ld of %ld events arrived\n", sinkCount.get(), produced);
      std::exit(1);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuSeconds = processCpuSeconds() - cpuBefore;
    result.allocations = allocations.load() - allocationsBefore;
    result.producerAllocations = threadAllocations - producerBefore;
    result.events = produced;
    source.removeSlice(0, 11);
    sink.removeSlice(0, 21);
  }
  return result;
}

// The same layout with plain queues: producer -> first deque -> processing
// thread -> second deque -> processing thread counts. The processing thread
// sleeps on a condition variable while both queues are empty.
Result runDeque(double seconds) {
  struct Item {
    int key;
    long timestamp;
    char payload[kPayload];
  };
  std::mutex firstLock, secondLock;
  std::condition_variable wake;
  std::deque<Item*> first, second;
  std::atomic<bool> stop{false};
  SinkCount sinkCount;
  std::thread processor([&] {
    for (;;) {
      Item* item = nullptr;
      {
        std::unique_lock<std::mutex> guard(firstLock);
        wake.wait(guard, [&] { return !first.empty() || stop.load(); });
        if (first.empty()) return;
        item = first.front();
        first.pop_front();
      }
      {
        std::lock_guard<std::mutex> guard(secondLock);
        second.push_back(item);
      }
      Item* out;
      {
        std::lock_guard<std::mutex> guard(secondLock);
        out = second.front();
        second.pop_front();
      }
      if (out->payload[0] == 0) sinkCount.add();
      delete out;
    }
  });

  Result result;
  long allocationsBefore = allocations.load();
  long producerBefore = threadAllocations;
  double cpuBefore = processCpuSeconds();
  Clock::time_point start = Clock::now(), deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                                 std::chrono::duration<double>(seconds));
  long produced = 0;
  while (produced < kMaxEvents && ((produced & 1023) != 0 || Clock::now() < deadline)) {
    sinkCount.throttle(produced);
    Item* item = new Item;
    item->key = static_cast<int>(produced % 100);
    item->timestamp = produced;
    std::memset(item->payload, 0, kPayload);
    {
      std::lock_guard<std::mutex> guard(firstLock);
      first.push_back(item);
    }
    wake.notify_one();
    ++produced;
  }
  bool arrived = sinkCount.waitFor(produced);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpuSeconds = processCpuSeconds() - cpuBefore;
  result.allocations = allocations.load() - allocationsBefore;
  result.producerAllocations = threadAllocations - producerBefore;
  result.events = produced;
  {
    std::lock_guard<std::mutex> guard(firstLock);
    stop = true;
  }
  wake.notify_one();
  processor.join();
  if (!arrived) {
    std::fprintf(stderr, "bench_pipeline_local: deque baseline lost events\n");
    std::exit(1);
  }
  return result;
}

// Best round by rate.
Result best(Result (*run)(double), double seconds) {
  Result top;
  for (int round = 0; round < kRounds; ++round) {
    Result r = run(seconds);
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
  Result engine = only == "deque" ? Result() : best(runEngine, seconds);
  Result plain = only == "engine" ? Result() : best(runDeque, seconds);

  std::FILE* csv = std::fopen(csvPath.c_str(), "w");
  if (csv == nullptr) {
    std::fprintf(stderr, "bench_pipeline_local: cannot write %s\n", csvPath.c_str());
    return 1;
  }
  std::printf("Source slice -> sink slice in one process, %d-byte payloads, one processing thread, "
              "best of %d rounds of up to %.2f s or %ld events\n",
              kPayload, kRounds, seconds, kMaxEvents);
  std::printf("CPU = us of the whole process per event; allocs = operator new calls per event "
              "(producer = of the thread creating the input events)\n");
  std::printf("%-10s %10s %14s %9s %9s %15s\n", "path", "events", "events/s", "CPU us", "allocs",
              "producer allocs");
  std::fprintf(csv, "path,events,events_per_s,cpu_us_per_event,allocs_per_event,producer_allocs_per_event\n");
  const std::pair<const char*, const Result*> rows[] = {{"engine", &engine}, {"deque", &plain}};
  for (const auto& row : rows) {
    const Result& r = *row.second;
    std::printf("%-10s %10ld %14.0f %9.3f %9.2f %15.2f\n", row.first, r.events, r.rate(), r.cpuMicros(), r.allocs(),
                r.producerAllocs());
    std::fprintf(csv, "%s,%ld,%.0f,%.4f,%.3f,%.3f\n", row.first, r.events, r.rate(), r.cpuMicros(), r.allocs(),
                 r.producerAllocs());
  }
  std::printf("ratio engine/deque events/s: %.3f\n", plain.rate() > 0 ? engine.rate() / plain.rate() : 0);
  std::fclose(csv);
  std::printf("CSV: %s\n", csvPath.c_str());
  return 0;
}
