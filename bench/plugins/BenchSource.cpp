// The cross-node bench's source: each generate call emits up to `batch`
// events of `payloadSize` bytes with one commit, each payload carrying its
// send time (BenchPayload.h; the time of the call, read once for all the
// events it makes), either as fast as it is called or paced to a
// fixed rate. Generated events are the slice's own input: process() sends
// each one on downstream (a copy into an engine payload, since the input's
// memory goes back to the engine when process returns), with the send time
// it was created with.
//
// Parameters (name=value entries, see SampleParameters.h):
//   payloadSize=<int>  0 .. 1048576 (default 100); below 8 bytes no send
//                      time travels
//   batch=<int>        most events per generate call, >= 1 (default 64)
//   rate=<int>         events per second of the slice, 0 for as fast as
//                      generate runs (default 0); a paced call emits what
//                      is due since the slice's first call (at most batch)
//   keyCount=<int>     keys cycle over 0 .. keyCount - 1 (default 100)
//   keyStep=<int>      event n gets key (n * keyStep) mod keyCount (default
//                      1). A step coprime to keyCount still visits every
//                      key once per cycle, but consecutive events land far
//                      apart in the key space, so a downstream operator whose
//                      slices own contiguous key ranges gets them spread
//                      over its slices even within one batch (e.g.
//                      keyCount=1000 keyStep=251 for the engine's default
//                      range of 1000 keys).
//   maxBacklog=<int>   most emitted events that process() has not yet sent
//                      on, 0 for no bound (default 0). Unbounded, a source
//                      that generates faster than it forwards piles its
//                      own input up in memory, and then every queue, pool
//                      and reference-count access misses the cache; a
//                      bound keeps the source at the pace of its forwarding.
// Its operator sets "timerInterval": 0 for throughput, a short interval
// (e.g. 100 µs) with a rate.
//
// Threads: generate may run on several generator tasks at once; the count of
// emitted events is taken under a lock, so every number is emitted once.
// process keeps no state (bucket -1) and may run for several events at once.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "BenchPayload.h"
#include "SampleOperator.h"
#include "SampleParameters.h"

namespace {

class BenchSource : public sample::SampleOperator {
 public:
  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    sample::SampleParameters p("BenchSource", parameters, size, {"payloadSize", "batch", "rate", "keyCount", "keyStep",
                                                             "maxBacklog"});
    payloadSize = static_cast<int>(p.getInt("payloadSize", 100, 0, 1 << 20));
    batch = p.getInt("batch", 64, 1, 1 << 20);
    rate = p.getInt("rate", 0, 0, INT64_MAX / 1000000000);
    keyCount = p.getInt("keyCount", 100, 1, INT32_MAX);
    keyStep = p.getInt("keyStep", 1, 1, INT32_MAX);
    maxBacklog = p.getInt("maxBacklog", 0, 0, INT64_MAX);
  }

  bool generate(corvalinthus::Collector* collector) override {
    const int64_t now = benchpayload::nowNanos();
    int64_t first;
    int64_t n;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (started == 0) started = now;
      n = batch;
      if (rate > 0) {
        // Whole events due since the first call (microsecond steps keep
        // the product in range for any run of this bench).
        const int64_t due = (now - started) / 1000 * rate / 1000000;
        n = std::max<int64_t>(0, std::min(batch, due - next));
      }
      if (maxBacklog > 0) {
        const int64_t backlog = next - forwarded.load(std::memory_order_relaxed);
        n = std::max<int64_t>(0, std::min(n, maxBacklog - backlog));
      }
      first = next;
      next += n;
    }
    for (int64_t number = first; number < first + n; ++number) {
      void* payload = collector->allocEvent(keyOf(number), number + 1, payloadSize);
      if (payload == nullptr) continue;
      if (payloadSize > benchpayload::kTimeSize) {
        memset(static_cast<char*>(payload) + benchpayload::kTimeSize, 0x5a, payloadSize - benchpayload::kTimeSize);
      }
      benchpayload::putSendTime(payload, payloadSize, now);
    }
    if (n > 0) collector->commit();
    return true;
  }

  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {
    void* out = collector->allocEvent(key, forwarded.fetch_add(1, std::memory_order_relaxed) + 1, size);
    if (out == nullptr) return;
    if (size > 0) memcpy(out, payload, size);
    collector->commit();
  }

 private:
  // Both factors are reduced first, so the product fits in 64 bits.
  int keyOf(int64_t number) const { return static_cast<int>((number % keyCount) * (keyStep % keyCount) % keyCount); }

  int payloadSize = 100;
  int64_t batch = 64;
  int64_t rate = 0;
  int64_t keyCount = 100;
  int64_t keyStep = 1;
  int64_t maxBacklog = 0;

  // Timestamps of the forwarded events, which process calls running at
  // once take in turn; also the count of events process has taken, for
  // the backlog bound.
  std::atomic<int64_t> forwarded{0};

  std::mutex lock;      // guards the two below
  int64_t started = 0;  // time of the first generate call
  int64_t next = 0;     // number of the next event to emit
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new BenchSource(); }
