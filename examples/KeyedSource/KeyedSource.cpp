// A sample source: each generate call emits a batch of events with keys
// cycling over a range, each payload carrying its send time (see
// SamplePayload.h), so that a downstream sink or benchmark can measure the
// latency of every event.
//
// Parameters (name=value entries, see SampleParameters.h):
//   keyFirst=<int>      first key (default 0)
//   keyCount=<int>      number of distinct keys, >= 1 (default 100); the
//                       n-th event of a slice (from 0) has the key
//                       keyFirst + n % keyCount
//   payloadSize=<int>   payload bytes, 16 .. 1048576 (default 16)
//   count=<int>         events per slice, -1 for no end (default -1)
//   batch=<int>         events per generate call, >= 1 (default 1), handed
//                       to the layer with one commit
// e.g. "keyFirst=10 keyCount=5 payloadSize=64 count=1000 batch=10". Every
// slice emits the same sequence; the event number in the payload and the
// timestamp (n + 1) count per slice. The slice must generate: its operator
// sets "timerInterval" to 0 or more.
//
// Payloads are engine memory from Collector::allocEvent; an event whose
// payload the collector cannot allocate is dropped (and still counted).
//
// Threads: generate may run on several generator tasks at once; the
// position in the sequence is taken under a lock, so every number is
// emitted once.
#include <algorithm>
#include <cstdint>
#include <mutex>

#include "SampleOperator.h"
#include "SampleParameters.h"
#include "SamplePayload.h"

namespace {

class KeyedSource : public sample::SampleOperator {
 public:
  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    sample::SampleParameters p("KeyedSource", parameters, size,
                               {"keyFirst", "keyCount", "payloadSize", "count", "batch"});
    keyFirst = p.getInt("keyFirst", 0, INT32_MIN, INT32_MAX);
    keyCount = p.getInt("keyCount", 100, 1, INT32_MAX);
    payloadSize = static_cast<int>(p.getInt("payloadSize", sample::kHeaderSize, sample::kHeaderSize, 1 << 20));
    count = p.getInt("count", -1, -1, INT64_MAX);
    batch = p.getInt("batch", 1, 1, 1 << 20);
  }

  // Generated events come back through the slice's own queue: each goes on
  // downstream as it is, without a copy, with the timestamp it was made with.
  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {
    collector->emitEvent(key, sample::numberOf(payload, size) + 1, payload, size);
  }

  bool generate(corvalinthus::Collector* collector) override {
    int64_t first;
    int64_t n;
    {
      std::lock_guard<std::mutex> guard(lock);
      first = next;
      n = count < 0 ? batch : std::min<int64_t>(batch, count - next);
      next += n;
    }
    for (int64_t number = first; number < first + n; ++number) {
      // Computed in 64 bits: keyFirst + keyCount - 1 may pass INT32_MAX,
      // and the key wraps like the engine's int would.
      int key = static_cast<int>(static_cast<uint32_t>(keyFirst + number % keyCount));
      void* payload = collector->allocEvent(key, number + 1, payloadSize);
      if (payload != nullptr) sample::fillPayload(payload, payloadSize, number, sample::nowMicros());
    }
    if (n > 0) collector->commit();
    std::lock_guard<std::mutex> guard(lock);
    return count < 0 || next < count;
  }

 private:
  int64_t keyFirst = 0;
  int64_t keyCount = 100;
  int payloadSize = sample::kHeaderSize;
  int64_t count = -1;  // -1: no end
  int64_t batch = 1;

  std::mutex lock;   // guards next
  int64_t next = 0;  // number of the next event to emit
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new KeyedSource(); }
