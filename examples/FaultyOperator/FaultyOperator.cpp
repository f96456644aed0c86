// A sample operator that fails on purpose: it generates one event per call
// (key and timestamp its number, from 1), which comes back through the
// slice's own queue and is counted in state bucket 0 under the bucket's
// lock, and the slot named by its parameters throws std::out_of_range once
// it has been called a given number of times. It shows what an operator's
// exception does to the node it runs on.
//
// Parameters (name=value entries, see SampleParameters.h):
//   throwIn=<slot>   process, generate, stateAccess or serializeState
//                    (default: none, the operator never throws)
//   after=<int>      calls of that slot that succeed first (default 0)
//   count=<int>      events generated in all, -1 for no end (default -1)
// The exception's text is "faulty operator: <slot> call <n>", n counting
// the slot's calls from 1.
//
// Threads: the calls may run on several pool threads at once; the call
// counts are atomic.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "SampleOperator.h"
#include "SampleParameters.h"

namespace {

class FaultyOperator : public sample::SampleOperator {
 public:
  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    sample::SampleParameters p("FaultyOperator", parameters, size, {"throwIn", "after", "count"});
    throwIn = p.getText("throwIn", "");
    after = p.getInt("after", 0, 0, INT64_MAX);
    count = p.getInt("count", -1, -1, INT64_MAX);
  }

  void* stateInit() override { return new int64_t(0); }
  void freeState(void* state) override { delete static_cast<int64_t*>(state); }
  int getStateSize(void* state) override { return sizeof(int64_t); }
  void serializeState(void* state, std::list<corvalinthus::Buffer*>* buffers) override {
    call("serializeState");
    char* data = new char[sizeof(int64_t)];
    std::memcpy(data, state, sizeof(int64_t));
    buffers->push_back(new corvalinthus::Buffer(data, sizeof(int64_t)));
  }
  void onReleaseBuffer(void* buf, corvalinthus::BufferReleaseType type) override {
    delete[] static_cast<char*>(buf);
  }

  bool generate(corvalinthus::Collector* collector) override {
    call("generate");
    int64_t number = ++generated;
    if (count >= 0 && number > count) return false;
    char* payload = new char[sizeof(number)];
    std::memcpy(payload, &number, sizeof(number));
    collector->emitEvent(static_cast<int>(number), number, payload, sizeof(number));
    return count < 0 || number < count;
  }

  void stateAccess(int key, void* payload, int size, corvalinthus::StateAccess* stateAccess) override {
    call("stateAccess");
    stateAccess->setKey(0);
  }

  void process(int key, void* payload, int size, void* state, corvalinthus::Collector* collector) override {
    call("process");
    ++*static_cast<int64_t*>(state);
  }

 private:
  // Counts a call of `slot` and throws when it is the one that fails.
  void call(const char* slot) {
    if (throwIn != slot) return;
    int64_t n = ++calls;
    if (n > after) throw std::out_of_range("faulty operator: " + throwIn + " call " + std::to_string(n));
  }

  std::string throwIn;
  int64_t after = 0;
  int64_t count = -1;
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> generated{0};
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new FaultyOperator(); }
