// A concurrent histogram of latencies in nanoseconds for the bench sink:
// exact below 64 ns, then 32 buckets per power of two (each bucket within
// about 3 % of its values), so any percentile reads to that precision.
// add() is a relaxed atomic increment and may run on any number of threads
// at once; percentile() reads a consistent-enough snapshot while adds go on.
//
// Header only.
#ifndef CORVALINTHUS_BENCH_PLUGINS_LATENCYHISTOGRAM_H_
#define CORVALINTHUS_BENCH_PLUGINS_LATENCYHISTOGRAM_H_

#include <atomic>
#include <cmath>
#include <cstdint>

namespace benchpayload {

class LatencyHistogram {
 public:
  static const int kExact = 64;
  static const int kPerOctave = 32;
  static const int kBuckets = kExact + (63 - 6 + 1) * kPerOctave;

  LatencyHistogram() {
    for (auto& count : counts) count.store(0, std::memory_order_relaxed);
  }

  void add(int64_t nanos) {
    counts[indexOf(nanos < 0 ? 0 : static_cast<uint64_t>(nanos))].fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
  }

  int64_t count() const { return total.load(std::memory_order_relaxed); }

  // The middle of the bucket that holds the value of rank ceil(p * count)
  // (p from 0 to 1); 0 without values.
  int64_t percentile(double p) const {
    int64_t all = 0;
    int64_t snapshot[kBuckets];
    for (int i = 0; i < kBuckets; ++i) all += snapshot[i] = counts[i].load(std::memory_order_relaxed);
    if (all == 0) return 0;
    int64_t rank = static_cast<int64_t>(std::ceil(p * all));
    if (rank < 1) rank = 1;
    if (rank > all) rank = all;
    int64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += snapshot[i];
      if (seen >= rank) return middleOf(i);
    }
    return middleOf(kBuckets - 1);
  }

 private:
  static int indexOf(uint64_t v) {
    if (v < kExact) return static_cast<int>(v);
    const int msb = 63 - __builtin_clzll(v);
    const int shift = msb - 5;
    return kExact + (msb - 6) * kPerOctave + static_cast<int>((v >> shift) - kPerOctave);
  }

  static int64_t middleOf(int index) {
    if (index < kExact) return index;
    const int octave = (index - kExact) / kPerOctave;
    const int shift = octave + 1;
    const uint64_t low = static_cast<uint64_t>(kPerOctave + (index - kExact) % kPerOctave) << shift;
    return static_cast<int64_t>(low + (uint64_t{1} << shift) / 2);
  }

  std::atomic<int64_t> counts[kBuckets];
  std::atomic<int64_t> total{0};
};

}  // namespace benchpayload

#endif  // CORVALINTHUS_BENCH_PLUGINS_LATENCYHISTOGRAM_H_
