// Drives a probe reader the way a misbehaving caller would: two threads
// whose reports overlap, each checking every message it gets.
#ifndef CORVALINTHUS_TESTS_UTILS_PROBEREPORTS_H_
#define CORVALINTHUS_TESTS_UTILS_PROBEREPORTS_H_

#include <thread>

#include "ControlMessage.pb.h"

namespace corvtest {

template <class Reader, class Check>
void reportFromTwoThreads(Reader* reader, int reports, Check check) {
  auto run = [&] {
    for (int r = 0; r < reports; ++r) {
      PerformanceProbeMessage message;
      reader->report(&message);
      check(message);
    }
  };
  std::thread other(run);
  run();
  other.join();
}

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_UTILS_PROBEREPORTS_H_
