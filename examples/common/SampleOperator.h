// The base of the sample operators: no-op versions of the Operator slots a
// sample does not use, and the engine version the samples are built for.
// Derived samples override what they implement and read their parameters
// with SampleParameters.h.
//
// Header only, used by the sample libraries in this directory's siblings.
// The base keeps nothing, so its slots are safe on any thread.
#ifndef CORVALINTHUS_EXAMPLES_SAMPLEOPERATOR_H_
#define CORVALINTHUS_EXAMPLES_SAMPLEOPERATOR_H_

#include <cstdint>
#include <list>

#include "corvalinthus/Operator.h"
#include "corvalinthus/Version.h"

namespace sample {

// An operator without state, adapters or own memory: the slots it does not
// use do nothing. Derived samples override what they implement.
class SampleOperator : public corvalinthus::Operator {
 public:
  char* version() override { return const_cast<char*>(CORVALINTHUS_VERSION); }
  void* stateInit() override { return nullptr; }
  int getStateSize(void* state) override { return 0; }
  void freeState(void* state) override {}
  void onReleaseBuffer(void* buf, corvalinthus::BufferReleaseType type) override {}
  void serializeState(void* state, std::list<corvalinthus::Buffer*>* buffers) override {}
  void* deserializeState(std::list<corvalinthus::Buffer*>* buffers) override { return nullptr; }
  void onConnectAdapter(int portId, int sourceId, corvalinthus::Collector* collector) override {}
  void onDisconnectAdapter(int sourceId, corvalinthus::Collector* collector) override {}
  void onReadAdapter(void* buf, int size, int sourceId, corvalinthus::Collector* collector) override {}
  void onReplayAdapter(int64_t timestamp, corvalinthus::Collector* collector) override {}
  void onPruneAdapter(int64_t timestamp, corvalinthus::Collector* collector) override {}
  bool generate(corvalinthus::Collector* collector) override { return false; }
  // No state: every event is processed without a bucket (and its lock).
  void stateAccess(int key, void* payload, int size, corvalinthus::StateAccess* stateAccess) override {
    stateAccess->setKey(-1);
  }
  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {}
};

}  // namespace sample

#endif  // CORVALINTHUS_EXAMPLES_SAMPLEOPERATOR_H_
