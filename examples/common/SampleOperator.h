// What the sample operators share: no-op versions of the Operator slots a
// sample does not use, the engine version it was built for, and the parser
// of its parameters.
//
// Parameter format (the bytes handed to Operator::init): text of
// name=value entries separated by blanks, tabs, newlines, "," or ";"; the
// text ends at the given size or at its first NUL byte. A later entry for
// the same name replaces an earlier one. An entry without "=", a name the
// sample does not know and a number that does not parse whole are reported
// on standard error and ignored (the default stays): init has no way to
// refuse its operator.
//
// Header only, used by the sample libraries in this directory's siblings.
// The parser runs in init, before the operator is used by any other thread.
#ifndef CORVALINTHUS_EXAMPLES_SAMPLEOPERATOR_H_
#define CORVALINTHUS_EXAMPLES_SAMPLEOPERATOR_H_

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <list>
#include <map>
#include <string>

#include "corvalinthus/Operator.h"

namespace sample {

// The name=value entries of an operator's parameters.
class Parameters {
 public:
  // `known` lists the names the sample reads; `sample` names it in reports.
  Parameters(const char* sample, const char* bytes, int size, std::initializer_list<const char*> known)
      : sample(sample) {
    std::string text;
    if (bytes != nullptr && size > 0) text.assign(bytes, strnlen(bytes, static_cast<size_t>(size)));
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find_first_of(" \t\r\n,;", at);
      if (end == std::string::npos) end = text.size();
      std::string entry = text.substr(at, end - at);
      at = end + 1;
      if (entry.empty()) continue;
      size_t eq = entry.find('=');
      std::string name = entry.substr(0, eq);
      bool isKnown = false;
      for (const char* k : known) isKnown = isKnown || name == k;
      if (eq == std::string::npos || !isKnown) {
        report("ignores parameter entry \"" + entry + "\"");
        continue;
      }
      values[name] = entry.substr(eq + 1);
    }
  }

  std::string getText(const char* name, const std::string& defaultValue) const {
    auto it = values.find(name);
    return it == values.end() ? defaultValue : it->second;
  }

  // A file path in which every "{slice}" is replaced by `sliceId`.
  std::string getPath(const char* name, int sliceId) const {
    std::string path = getText(name, "");
    const std::string slice = "{slice}";
    for (size_t at = path.find(slice); at != std::string::npos; at = path.find(slice, at)) {
      path.replace(at, slice.size(), std::to_string(sliceId));
    }
    return path;
  }

  // A decimal integer in [min, max]; anything else keeps the default.
  int64_t getInt(const char* name, int64_t defaultValue, int64_t min, int64_t max) const {
    auto it = values.find(name);
    if (it == values.end()) return defaultValue;
    const char* text = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < min || value > max) {
      report("ignores " + it->first + "=" + it->second + " (an integer from " + std::to_string(min) + " to " +
             std::to_string(max) + ")");
      return defaultValue;
    }
    return value;
  }

 private:
  void report(const std::string& what) const { fprintf(stderr, "%s %s\n", sample, what.c_str()); }

  const char* sample;
  std::map<std::string, std::string> values;
};

// An operator without state, adapters or own memory: the slots it does not
// use do nothing. Derived samples override what they implement.
class SampleOperator : public corvalinthus::Operator {
 public:
  char* version() override { return const_cast<char*>("1.7.3"); }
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
