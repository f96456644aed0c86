// The sample operators that the demo and the end-to-end runs deploy, loaded
// through the engine's operator loader and driven the way a slice container
// drives them, with a collector that records every output: the keyed source
// emits the configured keys, counts and payloads, the filter forwards
// exactly the keys that pass, the sink writes the expected file, and the
// key counter reports every block it got back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvalinthus/Operator.h"
#include "corvalinthus/interface/StateAccessImpl.h"
#include "ext/OperatorLoaderImpl.h"
#include "support/Environment.h"
#include "support/NullCollector.h"
#include "support/PluginLibraries.h"
#include "support/Process.h"

namespace {

using corvalinthus::Operator;
using corvalinthus::interface::StateAccessImpl;

struct Output {
  int key;
  int64_t timestamp;
  std::vector<unsigned char> payload;
  bool own;  // emitEvent: the operator's memory, still to be released
  void* buf;
};

// Keeps every output event: allocEvent payloads in collector memory (read
// after commit), emitEvent blocks as handed over.
class RecordingCollector : public corvtest::NullCollector {
 public:
  void* allocEvent(int key, int64_t timestamp, int size) override {
    outputs.push_back({key, timestamp, std::vector<unsigned char>(static_cast<size_t>(size), 0xAB), false, nullptr});
    ++uncommitted;
    return outputs.back().payload.data();
  }
  void emitEvent(int key, int64_t timestamp, void* buf, int size) override {
    const unsigned char* bytes = static_cast<const unsigned char*>(buf);
    outputs.push_back({key, timestamp, std::vector<unsigned char>(bytes, bytes + size), true, buf});
    ++uncommitted;
  }
  void commit() override {
    ++commits;
    uncommitted = 0;
  }
  void sendCustomProbe(void* buf, int size) override {
    const unsigned char* bytes = static_cast<const unsigned char*>(buf);
    probes.emplace_back(bytes, bytes + size);
  }

  std::vector<int> keys() const {
    std::vector<int> k;
    for (const Output& o : outputs) k.push_back(o.key);
    return k;
  }

  std::vector<Output> outputs;
  std::vector<std::vector<unsigned char>> probes;  // custom probe payloads, in order
  int commits = 0;
  int uncommitted = 0;  // outputs after the last commit
};

int64_t int64At(const std::vector<unsigned char>& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes.at(at + i);
  return static_cast<int64_t>(value);
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One sample library loaded through the engine's loader and the operators
// created from it; every operator is deleted before the library is closed.
class SampleLibrary {
 public:
  explicit SampleLibrary(const std::string& name) {
    std::string path = corvtest::exampleLibrary(name);
    std::string symbol = "operatorInstance";
    loader.loadOperator(&path[0], &symbol[0], true);
  }
  ~SampleLibrary() {
    operators.clear();
    loader.unloadOperator();
  }

  // A new operator initialised as slice `sliceId` with `parameters` (of
  // which only `size` bytes are handed over, all when -1) in engine memory
  // that is wiped when init returns.
  Operator* create(const std::string& parameters, int sliceId, int size) {
    Operator* op = loader.instantiateOperator();
    EXPECT_NE(op, nullptr);
    if (op == nullptr) return nullptr;
    operators.emplace_back(op);
    EXPECT_STREQ(op->version(), "1.7.3");
    if (size < 0) size = static_cast<int>(parameters.size());
    char* bytes = new char[parameters.size() + 1];
    memcpy(bytes, parameters.data(), parameters.size());
    bytes[parameters.size()] = 'X';  // not terminated: only `size` counts
    op->init(sliceId, 100 + sliceId, 1, bytes, size);
    memset(bytes, 0, parameters.size() + 1);
    delete[] bytes;
    return op;
  }

  bool destroy(Operator* op) {
    for (auto it = operators.begin(); it != operators.end(); ++it) {
      if (it->get() == op) {
        operators.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  corvalinthus::OperatorLoaderImpl loader;
  std::vector<std::unique_ptr<Operator>> operators;
};

class SampleOperators : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
  }

  // A new operator of lib<library>.so (see SampleLibrary::create).
  Operator* create(const std::string& library, const std::string& parameters, int sliceId = 0, int size = -1) {
    std::unique_ptr<SampleLibrary>& lib = libraries[library];
    if (!lib) lib.reset(new SampleLibrary(library));
    return lib->create(parameters, sliceId, size);
  }

  // Deletes an operator created by create().
  void destroy(Operator* op) {
    for (auto& lib : libraries) {
      if (lib.second->destroy(op)) return;
    }
  }

  // One event through stateAccess and process, as a slice container runs it.
  static void deliver(Operator* op, int key, std::vector<unsigned char> payload, corvalinthus::Collector* collector,
                      int expectedBucket = -1) {
    StateAccessImpl access;
    op->stateAccess(key, payload.data(), static_cast<int>(payload.size()), &access);
    EXPECT_EQ(access.getKey(), expectedBucket) << "key " << key;
    op->process(key, payload.data(), static_cast<int>(payload.size()), nullptr, collector);
  }

  std::map<std::string, std::unique_ptr<SampleLibrary>> libraries;
};

TEST_F(SampleOperators, SourceEmitsTheConfiguredKeysCountsAndPayloads) {
  struct Case {
    const char* parameters;
    int size;  // bytes handed to init, -1 all
    int calls;
    std::vector<int> keys;
    std::vector<bool> more;  // what each generate call returns
    int payloadSize;
    int commits;
  };
  std::vector<int> defaults;
  for (int i = 0; i < 103; ++i) defaults.push_back(i % 100);
  const Case cases[] = {
      {"keyFirst=10 keyCount=3 payloadSize=40 count=7 batch=3", -1, 3, {10, 11, 12, 10, 11, 12, 10},
       {true, true, false}, 40, 3},
      {"keyFirst=-1;keyCount=2,count=3\nbatch=1", -1, 4, {-1, 0, -1}, {true, true, false, false}, 16, 3},
      {"", -1, 103, defaults, std::vector<bool>(103, true), 16, 103},
      {"count=0", -1, 1, {}, {false}, 16, 0},
      // Only "count=2" reaches the operator.
      {"count=25", 7, 3, {0, 1}, {true, false, false}, 16, 2},
      // Values out of range and unknown names keep the defaults.
      {"payloadSize=8 keyCount=0 batch=0 count=-2 colour=red keyFirst=x", -1, 2, {0, 1}, {true, true}, 16, 2},
      // Keys past the largest int wrap.
      {"keyFirst=2147483646 keyCount=3 count=3 batch=5", -1, 1, {2147483646, 2147483647, INT_MIN}, {false}, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    Operator* source = create("KeyedSource", c.parameters, 0, c.size);
    ASSERT_NE(source, nullptr);
    RecordingCollector collector;
    const int64_t before = nowMicros();
    std::vector<bool> more;
    for (int i = 0; i < c.calls; ++i) more.push_back(source->generate(&collector));
    const int64_t after = nowMicros();
    EXPECT_EQ(more, c.more);
    EXPECT_EQ(collector.keys(), c.keys);
    EXPECT_EQ(collector.commits, c.commits);
    EXPECT_EQ(collector.uncommitted, 0);
    for (size_t n = 0; n < collector.outputs.size(); ++n) {
      const Output& out = collector.outputs[n];
      ASSERT_FALSE(out.own);
      EXPECT_EQ(out.timestamp, static_cast<int64_t>(n) + 1);
      ASSERT_EQ(out.payload.size(), static_cast<size_t>(c.payloadSize));
      const int64_t sent = int64At(out.payload, 0);
      EXPECT_GE(sent, before);
      EXPECT_LE(sent, after);
      EXPECT_EQ(int64At(out.payload, 8), static_cast<int64_t>(n));
      for (size_t i = 16; i < out.payload.size(); ++i) ASSERT_EQ(out.payload[i], i % 251) << i;
    }
    destroy(source);
  }
}

// Generator tasks may call one source at once: every number goes out once.
TEST_F(SampleOperators, SourceSharedByGeneratorTasksEmitsEachEventOnce) {
  Operator* source = create("KeyedSource", "keyCount=7 count=4000 batch=3");
  ASSERT_NE(source, nullptr);
  std::vector<RecordingCollector> collectors(4);
  std::vector<std::thread> tasks;
  for (RecordingCollector& collector : collectors) {
    tasks.emplace_back([source, &collector] {
      while (source->generate(&collector)) {
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  std::vector<int> seen(4000, 0);
  for (const RecordingCollector& collector : collectors) {
    for (const Output& out : collector.outputs) {
      const int64_t n = int64At(out.payload, 8);
      ASSERT_GE(n, 0);
      ASSERT_LT(n, 4000);
      ++seen[n];
      EXPECT_EQ(out.key, n % 7);
    }
  }
  EXPECT_EQ(seen, std::vector<int>(4000, 1));
}

TEST_F(SampleOperators, FilterForwardsExactlyTheKeysThatPass) {
  struct Case {
    const char* parameters;
    std::vector<int> forwarded;
  };
  const std::vector<int> keys = {INT_MIN, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, INT_MAX};
  const Case cases[] = {
      {"", keys},
      {"modulus=1", keys},
      {"modulus=3 remainder=1", {INT_MIN, -5, -2, 1, 4, 7, INT_MAX}},
      {"modulus=2 remainder=0", {INT_MIN, -6, -4, -2, 0, 2, 4, 6}},
      {"modulus=4 remainder=3", {-5, -1, 3, 7, INT_MAX}},
      // A remainder outside 0 .. modulus - 1 keeps the default 0.
      {"modulus=3 remainder=3", {-6, -3, 0, 3, 6}},
      {"modulus=3 remainder=-1", {-6, -3, 0, 3, 6}},
      // A modulus below 1 keeps the default 1, and the remainder must be 0.
      {"modulus=0 remainder=0", keys},
      {"modulus=2147483647 remainder=2147483646", {INT_MIN, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    Operator* filter = create("KeyFilter", c.parameters);
    ASSERT_NE(filter, nullptr);
    RecordingCollector collector;
    for (int key : keys) {
      std::vector<unsigned char> payload = {static_cast<unsigned char>(key), 1, 2, 3, 4, 5, 6, 7, 8};
      payload.resize(9 + (static_cast<unsigned>(key) % 5), 0x5A);
      deliver(filter, key, payload, &collector);
    }
    EXPECT_EQ(collector.keys(), c.forwarded);
    EXPECT_EQ(collector.uncommitted, 0);
    for (size_t n = 0; n < collector.outputs.size(); ++n) {
      const Output& out = collector.outputs[n];
      std::vector<unsigned char> expected = {static_cast<unsigned char>(out.key), 1, 2, 3, 4, 5, 6, 7, 8};
      expected.resize(9 + (static_cast<unsigned>(out.key) % 5), 0x5A);
      EXPECT_EQ(out.payload, expected) << "key " << out.key;
      EXPECT_EQ(out.timestamp, static_cast<int64_t>(n) + 1);
    }
    destroy(filter);
  }
}

// What the source emits goes through the filter into the sink's file.
TEST_F(SampleOperators, SourceFilterAndSinkMakeAPipeline) {
  corvtest::TempDir dir("sample-pipeline");
  Operator* source = create("KeyedSource", "keyFirst=0 keyCount=10 payloadSize=24 count=20 batch=4");
  Operator* filter = create("KeyFilter", "modulus=5 remainder=2");
  Operator* sink = create("RecordingSink", "file=" + dir.path() + "/out");
  ASSERT_TRUE(source && filter && sink);
  RecordingCollector generated, forwarded, nothing;
  while (source->generate(&generated)) {
  }
  for (const Output& out : generated.outputs) deliver(filter, out.key, out.payload, &forwarded);
  for (const Output& out : forwarded.outputs) deliver(sink, out.key, out.payload, &nothing);
  EXPECT_TRUE(nothing.outputs.empty());
  EXPECT_EQ(corvtest::readFile(dir.path() + "/out"), "2 24\n7 24\n2 24\n7 24\n");
  // The send time travelled unchanged.
  ASSERT_EQ(forwarded.outputs.size(), 4u);
  EXPECT_EQ(forwarded.outputs[1].payload, generated.outputs[7].payload);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST_F(SampleOperators, SinkWritesLinesAfterEveryFlushOnItsTimerAndAtDeletion) {
  corvtest::TempDir dir("sample-sink");
  const std::string path = dir.path() + "/received-3.txt";
  dir.writeFile("received-3.txt", "earlier\n");
  Operator* sink = create("RecordingSink", "file=" + dir.path() + "/received-{slice}.txt flushEvery=3", 3);
  ASSERT_NE(sink, nullptr);
  RecordingCollector collector;
  deliver(sink, 5, std::vector<unsigned char>(16), &collector);
  deliver(sink, -2, std::vector<unsigned char>(0), &collector);
  EXPECT_EQ(corvtest::readFile(path), "earlier\n");
  deliver(sink, 5, std::vector<unsigned char>(1000), &collector);
  EXPECT_EQ(corvtest::readFile(path), "earlier\n5 16\n-2 0\n5 1000\n");
  deliver(sink, 7, std::vector<unsigned char>(3), &collector);
  // The timer's generate call writes out a tail that no later event would,
  // keeps the timer going, and leaves nothing for deletion to write twice.
  EXPECT_TRUE(sink->generate(&collector));
  EXPECT_EQ(corvtest::readFile(path), "earlier\n5 16\n-2 0\n5 1000\n7 3\n");
  EXPECT_TRUE(sink->generate(&collector));
  deliver(sink, 8, std::vector<unsigned char>(2), &collector);
  destroy(sink);
  EXPECT_EQ(corvtest::readFile(path), "earlier\n5 16\n-2 0\n5 1000\n7 3\n8 2\n");
  EXPECT_TRUE(collector.outputs.empty());
}

TEST_F(SampleOperators, SinkInCountModeReplacesTheWholeFile) {
  corvtest::TempDir dir("sample-sink-count");
  const std::string path = dir.path() + "/count";
  dir.writeFile("count", "a much longer text than any count\n");
  Operator* sink = create("RecordingSink", "mode=count flushEvery=2 file=" + path);
  ASSERT_NE(sink, nullptr);
  RecordingCollector collector;
  deliver(sink, 1, std::vector<unsigned char>(4), &collector);
  EXPECT_EQ(corvtest::readFile(path), "a much longer text than any count\n");
  deliver(sink, 2, std::vector<unsigned char>(4), &collector);
  EXPECT_EQ(corvtest::readFile(path), "2\n");
  deliver(sink, 3, std::vector<unsigned char>(4), &collector);
  destroy(sink);
  EXPECT_EQ(corvtest::readFile(path), "3\n");
}

// Without a file, or with one it cannot create, the sink still takes events.
TEST_F(SampleOperators, SinkWithoutAWritableFileOnlyCounts) {
  corvtest::TempDir dir("sample-sink-none");
  const std::string unwritable = dir.path() + "/no/such/dir/out";
  Operator* none = create("RecordingSink", "flushEvery=1");
  Operator* broken = create("RecordingSink", "file=" + unwritable);
  ASSERT_TRUE(none && broken);
  RecordingCollector collector;
  for (int key = 0; key < 3; ++key) {
    deliver(none, key, std::vector<unsigned char>(8), &collector);
    deliver(broken, key, std::vector<unsigned char>(8), &collector);
  }
  destroy(none);
  destroy(broken);
  EXPECT_FALSE(exists(unwritable));
}

// Concurrent events of a sink that keeps no state: no line is lost or torn.
TEST_F(SampleOperators, SinkTakesEventsFromSeveralThreads) {
  corvtest::TempDir dir("sample-sink-threads");
  const std::string path = dir.path() + "/out";
  Operator* sink = create("RecordingSink", "flushEvery=7 file=" + path);
  ASSERT_NE(sink, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([sink, t] {
      RecordingCollector collector;
      const std::vector<unsigned char> payload(static_cast<size_t>(t + 10));
      for (int i = 0; i < 500; ++i) deliver(sink, t, payload, &collector);
    });
  }
  for (std::thread& th : threads) th.join();
  destroy(sink);
  const std::string text = corvtest::readFile(path);
  int lines[4] = {0, 0, 0, 0};
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    bool known = false;
    for (int t = 0; t < 4; ++t) {
      if (line == std::to_string(t) + " " + std::to_string(t + 10)) {
        ++lines[t];
        known = true;
      }
    }
    ASSERT_TRUE(known) << line;
    at = end + 1;
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(lines[t], 500) << t;
}

// The sink's progress probes: one per probeEvery events, each carrying the
// count so far; none by default or when the value is refused.
TEST_F(SampleOperators, SinkSendsItsCountAsACustomProbeEveryNEvents) {
  struct Case {
    const char* parameters;
    int events;
    std::vector<int64_t> counts;  // what the probes carry, in order
  };
  const Case cases[] = {
      {"", 10, {}},
      {"probeEvery=0", 10, {}},
      {"probeEvery=1", 3, {1, 2, 3}},
      {"probeEvery=4", 13, {4, 8, 12}},
      {"probeEvery=4 mode=count", 8, {4, 8}},
      {"probeEvery=20", 19, {}},
      // Out of range or not a number: the default, no probes.
      {"probeEvery=-3", 6, {}},
      {"probeEvery=2x", 6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    Operator* sink = create("RecordingSink", c.parameters);
    ASSERT_NE(sink, nullptr);
    RecordingCollector collector;
    for (int i = 0; i < c.events; ++i) deliver(sink, i, std::vector<unsigned char>(5), &collector);
    std::vector<int64_t> counts;
    for (const std::vector<unsigned char>& probe : collector.probes) {
      ASSERT_EQ(probe.size(), 8u);
      counts.push_back(int64At(probe, 0));
    }
    EXPECT_EQ(counts, c.counts);
    EXPECT_TRUE(collector.outputs.empty());
    destroy(sink);
  }
}

// Several threads: every multiple of probeEvery is reported exactly once.
TEST_F(SampleOperators, SinkProbesFromSeveralThreadsReportEachMultipleOnce) {
  Operator* sink = create("RecordingSink", "probeEvery=5");
  ASSERT_NE(sink, nullptr);
  std::vector<RecordingCollector> collectors(4);
  std::vector<std::thread> threads;
  for (RecordingCollector& collector : collectors) {
    threads.emplace_back([sink, &collector] {
      for (int i = 0; i < 250; ++i) deliver(sink, i, std::vector<unsigned char>(2), &collector);
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int64_t> counts;
  for (const RecordingCollector& collector : collectors) {
    for (const std::vector<unsigned char>& probe : collector.probes) counts.push_back(int64At(probe, 0));
  }
  std::sort(counts.begin(), counts.end());
  std::vector<int64_t> expected;
  for (int64_t n = 5; n <= 1000; n += 5) expected.push_back(n);
  EXPECT_EQ(counts, expected);
  destroy(sink);
}

// The counter's report at deletion: every block it handed over came back.
TEST_F(SampleOperators, KeyCounterReportsTheBlocksThatCameBack) {
  corvtest::TempDir dir("sample-counter");
  Operator* counter = create("KeyCounter", "releaseFile=" + dir.path() + "/release-{slice}", 2);
  ASSERT_NE(counter, nullptr);
  void* state = counter->stateInit();
  RecordingCollector collector;
  for (int key : {4, 4, 9}) {
    StateAccessImpl access;
    counter->stateAccess(key, nullptr, 0, &access);
    EXPECT_EQ(access.getKey(), 0);
    counter->process(key, nullptr, 0, state, &collector);
  }
  std::list<corvalinthus::Buffer*> buffers;
  counter->serializeState(state, &buffers);
  counter->serializeState(state, &buffers);
  ASSERT_EQ(buffers.size(), 2u);
  ASSERT_EQ(collector.outputs.size(), 3u);
  for (const Output& out : collector.outputs) {
    ASSERT_TRUE(out.own);
    counter->onReleaseBuffer(out.buf, corvalinthus::EventBuffer);
  }
  counter->onReleaseBuffer(buffers.front()->getData(), corvalinthus::StateBuffer);
  for (corvalinthus::Buffer* buffer : buffers) delete buffer;
  counter->freeState(state);
  destroy(counter);
  // One state block is still out: the report shows it.
  EXPECT_EQ(corvtest::readFile(dir.path() + "/release-2"), "emitted 3 released 3 stateBuffers 2 stateReleased 1\n");
}

}  // namespace
