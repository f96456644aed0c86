// A deterministic merge slice (either kind) for its tests, with the
// recording layer and scripted operator of the unordered tests. Delivered
// events carry an 8-byte tag in their payload so the operator can tell
// which one it got; `processed` lists the tags in processing order and
// `orderNumbers` the total order number each one received.
#ifndef CORVALINTHUS_TESTS_LAYERS_DETERMINISTICTESTSUPPORT_H_
#define CORVALINTHUS_TESTS_LAYERS_DETERMINISTICTESTSUPPORT_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NoorderTestSupport.h"
#include "corvalinthus/layers/deterministic/Collector.h"
#include "corvalinthus/layers/deterministic/OperatorSliceContainer.h"

namespace deterministictest {

using corvalinthus::layers::Event;
using corvalinthus::utils::BufferGC;

inline int64_t tagOf(const void* payload) {
  int64_t tag;
  std::memcpy(&tag, payload, 8);
  return tag;
}

template <class Container>
struct MergeSlice : noordertest::SliceOf<Container> {
  explicit MergeSlice(const std::string& parameters, corvalinthus::ProcessingScheduler* scheduler = nullptr)
      : noordertest::SliceOf<Container>(parameters, scheduler) {
    this->op->onProcess = [this](int, void* payload, int size, void*, corvalinthus::Collector* collector) {
      std::lock_guard<std::mutex> guard(mutex);
      processed.push_back(size >= 8 ? tagOf(payload) : -1);
      orderNumbers.push_back(static_cast<corvalinthus::layers::deterministic::Collector*>(collector)->getTotalOrderNo());
    };
  }
  // The slice goes before the records its operator writes.
  ~MergeSlice() { this->close(); }

  // Registers upstream operator `operatorId` with one replica per slice,
  // replica uid operatorId * 10 + slice id.
  void wire(int operatorId, int slices, int buckets) {
    this->slice->registerUpstreamOperator(operatorId, slices, buckets);
    for (int s = 0; s < slices; ++s) this->slice->registerUpstreamSlice(1, operatorId, s, operatorId * 10 + s);
  }
  // One event as the layer delivers it; the tag defaults to the timestamp.
  void deliver(int operatorId, int sliceId, int64_t timestamp, int64_t tag = -1, int bucketId = 0, int sliceUId = -1,
               int key = 0) {
    noordertest::deliverEvent(this->slice.get(),
                              noordertest::makeEvent(&this->liveInputs, key, timestamp, 8, tag >= 0 ? tag : timestamp,
                                                     operatorId, sliceId,
                                                     sliceUId >= 0 ? sliceUId : operatorId * 10 + sliceId, bucketId));
  }
  // Merge passes until one reports no more work.
  void drain() {
    while (this->slice->process()) {
    }
  }

  std::mutex mutex;
  std::vector<int64_t> processed;
  std::vector<int64_t> orderNumbers;
};

}  // namespace deterministictest

#endif  // CORVALINTHUS_TESTS_LAYERS_DETERMINISTICTESTSUPPORT_H_
