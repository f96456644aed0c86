// The scaling bench's middle stage: counts the events of every key in its
// slice's state and forwards each event downstream unchanged, under the same
// key, by handing the input's own payload to emitEvent (the engine then
// shares the payload's memory; no byte is copied and nothing is allocated
// for it). The send time in the payload (BenchPayload.h) therefore travels
// on to the sink.
//
// State: one table per state bucket (key -> events seen), bucket = key modulo
// the slice's bucket count (the operator's "stateAccessBuckets"), written
// under that bucket's lock, which the engine holds during process. The
// tables are plain arrays indexed by key for keys below `denseKeys`, so the
// common case costs one increment, and a map above.
//
// Parameters (name=value entries, see SampleParameters.h):
//   denseKeys=<int>   keys 0 .. denseKeys - 1 are counted in an array
//                     (default 1000, the engine's default key range)
//   hashRounds=<int>  per event, hash the payload this many times into the
//                     key's state (default 0): a fixed amount of CPU work
//                     per event, so that the counter and nothing else in a
//                     pipeline sets the pace (the bare count costs far less
//                     than producing, sending or receiving an event)
//
// Threads: process and stateAccess may run for different buckets at once;
// the forwarded-event numbering is atomic.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "SampleOperator.h"
#include "SampleParameters.h"

namespace {

struct Counts {
  explicit Counts(int dense) : dense(static_cast<size_t>(dense), 0) {}
  std::vector<int64_t> dense;
  std::map<int, int64_t> sparse;  // keys outside the dense range
  uint64_t digest = 0;            // of the hashed payloads, keeps the work live
};

// FNV-1a over the bytes, `rounds` times, each round seeded with the last.
uint64_t hashRepeatedly(const unsigned char* bytes, int size, int rounds, uint64_t seed) {
  uint64_t h = seed;
  for (int r = 0; r < rounds; ++r) {
    h ^= 14695981039346656037ull;
    for (int i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  }
  return h;
}

class BenchCounter : public sample::SampleOperator {
 public:
  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    buckets = stateAccessBuckets > 0 ? stateAccessBuckets : 1;
    sample::SampleParameters p("BenchCounter", parameters, size, {"denseKeys", "hashRounds"});
    denseKeys = static_cast<int>(p.getInt("denseKeys", 1000, 0, 1 << 24));
    hashRounds = static_cast<int>(p.getInt("hashRounds", 0, 0, 1 << 20));
  }

  void* stateInit() override { return new Counts(denseKeys); }
  void freeState(void* state) override { delete static_cast<Counts*>(state); }
  int getStateSize(void* state) override {
    const Counts* counts = static_cast<Counts*>(state);
    return counts == nullptr ? 0 : static_cast<int>((counts->dense.size() + counts->sparse.size()) * 12);
  }

  void stateAccess(int key, void* payload, int size, corvalinthus::StateAccess* stateAccess) override {
    int bucket = key % buckets;
    if (bucket < 0) bucket += buckets;
    stateAccess->setKey(bucket);
    stateAccess->setAccessType(corvalinthus::WRITELOCK);
  }

  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {
    Counts* counts = static_cast<Counts*>(state);
    if (counts != nullptr) {
      if (key >= 0 && key < static_cast<int>(counts->dense.size())) {
        ++counts->dense[static_cast<size_t>(key)];
      } else {
        ++counts->sparse[key];
      }
      if (hashRounds > 0) {
        counts->digest = hashRepeatedly(static_cast<const unsigned char*>(payload), size, hashRounds, counts->digest);
      }
    }
    collector->emitEvent(key, forwarded.fetch_add(1, std::memory_order_relaxed) + 1, payload, size);
  }

 private:
  int buckets = 1;
  int denseKeys = 1000;
  int hashRounds = 0;
  std::atomic<int64_t> forwarded{0};  // timestamps of the forwarded events
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new BenchCounter(); }
