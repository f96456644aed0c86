// The cross-node bench's sink: counts the events and payload bytes it
// receives and, for payloads that carry a send time (BenchPayload.h), the
// latency from send to process of one event in 16 (the clock is read for
// those only), and keeps a status file up to date that the
// bench driver reads.
//
// Parameters (name=value entries, see SampleParameters.h):
//   statusFile=<path>   the status file (required; "{slice}" becomes the
//                       slice id)
//   warmupMillis=<int>  latencies count only from this long after the first
//                       event (default 1000)
//   spinNanos=<int>     busy work per event before it counts, to make the
//                       sink slower than its source (default 0)
// The status file is rewritten as a whole (beside it, then renamed) at
// most every 100 ms while events arrive, on every generate call (its
// operator sets "timerInterval", e.g. 100000, so that the file also
// settles when events stop) and when the operator is deleted:
//   events=<received>
//   payloadBytes=<received payload bytes>
//   latencyEvents=<events measured after the warm-up (one in 16)>
//   p50Nanos=<..> p99Nanos=<..> p999Nanos=<..> maxNanos=<..>  (one per line)
//   firstNanos=<CLOCK_MONOTONIC of the first event> lastNanos=<of the last
//   measured one>
//
// Threads: process may run for several events at once; counters and the
// histogram are atomic, and one writer at a time rewrites the file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "BenchPayload.h"
#include "LatencyHistogram.h"
#include "SampleOperator.h"
#include "SampleParameters.h"

namespace {

const int64_t kWriteIntervalNanos = 100 * 1000 * 1000;
// Events per clock reading: the time of the last event and the latencies are
// those of one event in this many.
const int64_t kSampleEvery = 16;

class BenchSink : public sample::SampleOperator {
 public:
  ~BenchSink() override { writeStatus(true); }

  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    sample::SampleParameters p("BenchSink", parameters, size, {"statusFile", "warmupMillis", "spinNanos"});
    spinNanos = p.getInt("spinNanos", 0, 0, 1000000000);
    file = p.getPath("statusFile", sliceId);
    warmupNanos = p.getInt("warmupMillis", 1000, 0, INT32_MAX) * 1000000;
    if (file.empty()) fprintf(stderr, "BenchSink has no statusFile\n");
  }

  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {
    if (spinNanos > 0) {
      const int64_t until = benchpayload::nowNanos() + spinNanos;
      while (benchpayload::nowNanos() < until) {
      }
    }
    const int64_t n = events.fetch_add(1, std::memory_order_relaxed) + 1;
    payloadBytes.fetch_add(size, std::memory_order_relaxed);
    // The clock is read for one event in kSampleEvery (the first among
    // them), as the raw receiver reads it once per read, not per record.
    if ((n & (kSampleEvery - 1)) != 1) return;
    const int64_t now = benchpayload::nowNanos();
    if (first.load(std::memory_order_relaxed) == 0) {
      int64_t unset = 0;
      first.compare_exchange_strong(unset, now, std::memory_order_relaxed);
    }
    last.store(now, std::memory_order_relaxed);
    const int64_t sent = benchpayload::sendTimeOf(payload, size);
    if (sent > 0 && now - first.load(std::memory_order_relaxed) >= warmupNanos) {
      const int64_t latency = now - sent;
      latencies.add(latency);
      int64_t seen = maxLatency.load(std::memory_order_relaxed);
      while (latency > seen && !maxLatency.compare_exchange_weak(seen, latency, std::memory_order_relaxed)) {
      }
    }
    if ((n & 255) == 1 && now - lastWrite.load(std::memory_order_relaxed) >= kWriteIntervalNanos) writeStatus(false);
  }

  bool generate(corvalinthus::Collector* collector) override {
    writeStatus(false);
    return true;
  }

 private:
  // wait: take the writer's turn even when another thread holds it.
  void writeStatus(bool wait) {
    std::unique_lock<std::mutex> turn(writer, std::defer_lock);
    if (wait) {
      turn.lock();
    } else if (!turn.try_lock()) {
      return;
    }
    lastWrite.store(benchpayload::nowNanos(), std::memory_order_relaxed);
    if (file.empty()) return;
    std::string text = "events=" + std::to_string(events.load()) + "\npayloadBytes=" +
                       std::to_string(payloadBytes.load()) + "\nlatencyEvents=" + std::to_string(latencies.count()) +
                       "\np50Nanos=" + std::to_string(latencies.percentile(0.50)) +
                       "\np99Nanos=" + std::to_string(latencies.percentile(0.99)) +
                       "\np999Nanos=" + std::to_string(latencies.percentile(0.999)) +
                       "\nmaxNanos=" + std::to_string(maxLatency.load()) + "\nfirstNanos=" +
                       std::to_string(first.load()) + "\nlastNanos=" + std::to_string(last.load()) + "\n";
    const std::string temporary = file + ".part";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temporary.c_str(), file.c_str()) != 0) unlink(temporary.c_str());
  }

  std::string file;
  int64_t warmupNanos = 1000000000;
  int64_t spinNanos = 0;

  std::atomic<int64_t> events{0};
  std::atomic<int64_t> payloadBytes{0};
  std::atomic<int64_t> first{0};
  std::atomic<int64_t> last{0};
  std::atomic<int64_t> maxLatency{0};
  benchpayload::LatencyHistogram latencies;

  std::mutex writer;                 // one status writer at a time
  std::atomic<int64_t> lastWrite{0}; // when the file was last written
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new BenchSink(); }
