// What the raw baseline's two processes share: the engine's framing on a
// plain loopback TCP connection with nothing of the engine around it. A
// frame is a 4-byte little-endian length and that many body bytes; a body
// holds records back to back, each the engine's 64-byte event header
// (EventMetadata, payloadSize at offset 60) followed by its payload. Also
// the small helpers both programs need: options of the form --name value,
// the clock and the process's CPU time, and the one result line each
// prints ("name=value" pairs separated by blanks, read by the cross-node
// driver).
//
// Header only; every function is a plain function used by one thread.
#ifndef CORVALINTHUS_BENCH_RAW_RAWSTREAM_H_
#define CORVALINTHUS_BENCH_RAW_RAWSTREAM_H_

#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "corvalinthus/layers/EventMetadata.h"

namespace rawstream {

using corvalinthus::layers::EventMetadata;

const int kFrameLengthSize = 4;
const int kHeaderSize = EventMetadata::kSize;

inline int64_t nowNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// User plus system time of this process so far, in seconds.
inline double cpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// --name value pairs; a name given twice keeps the last value. Exits with
// status 2 and the usage text on anything else.
class Options {
 public:
  Options(int argc, char** argv, const char* usage) : usage(usage) {
    for (int i = 1; i < argc; ++i) {
      if (strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) fail("bad argument " + std::string(argv[i]));
      values[argv[i] + 2] = argv[i + 1];
      ++i;
    }
  }

  std::string text(const char* name, const char* defaultValue) const {
    auto it = values.find(name);
    return it == values.end() ? defaultValue : it->second;
  }

  int64_t number(const char* name, int64_t defaultValue, int64_t min, int64_t max) const {
    auto it = values.find(name);
    if (it == values.end()) return defaultValue;
    char* end = nullptr;
    long long value = strtoll(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || value < min || value > max) {
      fail("--" + it->first + " takes a number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return value;
  }

  double decimal(const char* name, double defaultValue) const {
    auto it = values.find(name);
    if (it == values.end()) return defaultValue;
    char* end = nullptr;
    double value = strtod(it->second.c_str(), &end);
    if (it->second.empty() || *end != '\0' || value <= 0) fail("--" + it->first + " takes a positive number");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    fprintf(stderr, "%s\nusage: %s\n", why.c_str(), usage);
    exit(2);
  }

  const char* usage;
  std::map<std::string, std::string> values;
};

}  // namespace rawstream

#endif  // CORVALINTHUS_BENCH_RAW_RAWSTREAM_H_
