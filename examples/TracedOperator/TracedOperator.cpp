// A sample operator that writes its own life into a trace file: one line
// when it is initialised, for every block it emits and gets back, and when
// it is deleted. Its parameters are the trace file's path. Each call to
// generate emits one event whose payload is the operator's own memory, so
// a test can watch a block outlive the slice that emitted it.
//
// The same source builds the libraries that exercise the loaders' checks:
// TRACED_VERSION sets the text version() returns (TRACED_NULL_VERSION
// returns null), TRACED_NULL_FACTORY makes the factory return null and
// TRACED_NO_FACTORY exports the factory under another name.
//
// Threads: onReleaseBuffer may come from any thread; each line is appended
// with one write.
#include <cstdio>
#include <cstring>
#include <string>

#include "SampleOperator.h"

#ifndef TRACED_VERSION
#define TRACED_VERSION CORVALINTHUS_VERSION
#endif

namespace {

class TracedOperator : public sample::SampleOperator {
 public:
  ~TracedOperator() override { trace("destroyed"); }

  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    traceFile.assign(parameters, size > 0 ? strnlen(parameters, size) : 0);
    trace("init " + std::to_string(sliceId) + " " + std::to_string(sliceUId));
  }

  char* version() override {
#ifdef TRACED_NULL_VERSION
    return nullptr;
#else
    return const_cast<char*>(TRACED_VERSION);
#endif
  }

  void onReleaseBuffer(void* buf, corvalinthus::BufferReleaseType type) override {
    trace(std::string("release ") + (type == corvalinthus::EventBuffer ? "EventBuffer " : "StateBuffer ") +
          static_cast<char*>(buf));
    delete[] static_cast<char*>(buf);
  }

  // One event per call, keyed by its number, with the text "event<n>".
  bool generate(corvalinthus::Collector* collector) override {
    std::string text = "event" + std::to_string(emitted);
    char* payload = new char[text.size() + 1];
    memcpy(payload, text.c_str(), text.size() + 1);
    trace("emit " + text);
    collector->emitEvent(emitted, emitted, payload, static_cast<int>(text.size() + 1));
    ++emitted;
    return true;
  }

 private:
  void trace(const std::string& line) {
    if (traceFile.empty()) return;
    FILE* f = fopen(traceFile.c_str(), "a");
    if (f == nullptr) return;
    std::string text = line + "\n";
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  std::string traceFile;
  int emitted = 0;
};

}  // namespace

#ifdef TRACED_NO_FACTORY
extern "C" corvalinthus::Operator* someOtherInstance() { return new TracedOperator(); }
#else
extern "C" corvalinthus::Operator* operatorInstance() {
#ifdef TRACED_NULL_FACTORY
  return nullptr;
#else
  return new TracedOperator();
#endif
}
#endif
