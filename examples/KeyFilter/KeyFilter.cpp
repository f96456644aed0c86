// A sample forwarding operator: every event whose key passes a modulus test
// leaves again under the same key with a copy of its payload (so the send
// time the source put there survives); the others are dropped.
//
// Parameters (name=value entries, see SampleParameters.h):
//   modulus=<int>    >= 1 (default 1)
//   remainder=<int>  0 .. modulus - 1 (default 0)
// An event passes when key mod modulus, taken in 0 .. modulus - 1 also for
// negative keys, equals remainder. The defaults forward everything; e.g.
// "modulus=3 remainder=1" forwards the keys ..., -5, -2, 1, 4, 7, ...
//
// The operator keeps no state (bucket -1). Output timestamps count the
// forwarded events of the slice from 1, since process does not see the
// input's timestamp.
//
// Threads: process may run for several events at once; the only shared
// value is the atomic timestamp counter.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "SampleOperator.h"
#include "SampleParameters.h"

namespace {

class KeyFilter : public sample::SampleOperator {
 public:
  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    sample::SampleParameters p("KeyFilter", parameters, size, {"modulus", "remainder"});
    modulus = p.getInt("modulus", 1, 1, INT32_MAX);
    remainder = p.getInt("remainder", 0, 0, modulus - 1);
  }

  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {
    int64_t r = static_cast<int64_t>(key) % modulus;
    if (r < 0) r += modulus;
    if (r != remainder) return;
    void* copy = collector->allocEvent(key, nextTimestamp.fetch_add(1) + 1, size);
    if (copy != nullptr && size > 0) memcpy(copy, payload, static_cast<size_t>(size));
    collector->commit();
  }

 private:
  int64_t modulus = 1;
  int64_t remainder = 0;
  std::atomic<int64_t> nextTimestamp{0};
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new KeyFilter(); }
