// The bench payload: its first 8 bytes (when it has 8 or more) carry the
// send time, nanoseconds of CLOCK_MONOTONIC (one clock for every process on
// the machine) as int64 little-endian, taken when the source created the
// event; the remaining bytes are filler. Shorter payloads carry no time.
//
// Header only; plain functions on caller memory, any thread.
#ifndef CORVALINTHUS_BENCH_PLUGINS_BENCHPAYLOAD_H_
#define CORVALINTHUS_BENCH_PLUGINS_BENCHPAYLOAD_H_

#include <time.h>

#include <cstdint>

#include "SamplePayload.h"

namespace benchpayload {

const int kTimeSize = 8;

inline int64_t nowNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline void putSendTime(void* payload, int size, int64_t nanos) {
  if (size >= kTimeSize) sample::putInt64(static_cast<unsigned char*>(payload), nanos);
}

// -1 when the payload is too short to carry one.
inline int64_t sendTimeOf(const void* payload, int size) {
  return size < kTimeSize ? -1 : sample::getInt64(static_cast<const unsigned char*>(payload));
}

}  // namespace benchpayload

#endif  // CORVALINTHUS_BENCH_PLUGINS_BENCHPAYLOAD_H_
