// The sample operator library loaded the way the engine loads operator
// libraries (dlopen with RTLD_NOW, the unmangled factory "operatorInstance"),
// driven through the published interfaces with host-side collector and
// state-access objects. RTLD_NOW fails unless this program exports the
// interfaces' constructors and typeinfo, which the library leaves for its
// host to provide.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "corvalinthus/Operator.h"
#include "support/Environment.h"
#include "support/Process.h"

namespace {

struct Emitted {
  int key;
  int64_t timestamp;
  void* buf;
  int size;
};

// Records what the operator emits; adapter operations are not used here.
class RecordingCollector : public corvalinthus::Collector {
 public:
  void* allocEvent(int, int64_t, int) override { return nullptr; }
  void emitEvent(int key, int64_t timestamp, void* buf, int size) override {
    emitted.push_back({key, timestamp, buf, size});
  }
  void commit() override { ++commits; }
  void flush() override {}
  int connectToAdapter(char*, int) override { return -1; }
  int bindAdapter(char*, int) override { return -1; }
  void disconnectAdapter(int) override {}
  void writeAdapter(void*, int, int) override {}
  void readAdapter(void*, int, int) override {}
  void sendCustomProbe(void*, int) override {}

  std::vector<Emitted> emitted;
  int commits = 0;
};

// Starts as the engine's does: key -1, WRITELOCK.
class RecordingStateAccess : public corvalinthus::StateAccess {
 public:
  void setKey(int k) override { key = k; }
  void setAccessType(corvalinthus::AccessType type) override { accessType = type; }

  int key = -1;
  corvalinthus::AccessType accessType = corvalinthus::WRITELOCK;
};

int64_t countOf(const Emitted& event) {
  EXPECT_EQ(8, event.size);
  const unsigned char* bytes = static_cast<const unsigned char*>(event.buf);
  int64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

class OperatorPlugin : public ::testing::Test {
 protected:
  typedef corvalinthus::Operator* (*Factory)();

  void SetUp() override {
    path = corvtest::examplesDir() + "/libKeyCounter.so";
    library = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, library) << dlerror();
    factory = reinterpret_cast<Factory>(dlsym(library, "operatorInstance"));
    ASSERT_NE(nullptr, factory) << dlerror();
  }

  void TearDown() override {
    if (library != nullptr) dlclose(library);
  }

  // Processes one event the way a slice container does: stateAccess with a
  // fresh object, then process with the chosen bucket's state.
  void deliver(corvalinthus::Operator* op, int key, const std::vector<void*>& states, RecordingCollector* collector) {
    RecordingStateAccess access;
    char payload[4] = {1, 2, 3, 4};
    op->stateAccess(key, payload, sizeof payload, &access);
    void* state = access.key >= 0 && access.key < static_cast<int>(states.size()) ? states[access.key] : nullptr;
    op->process(key, payload, sizeof payload, state, collector);
  }

  std::string path;
  void* library = nullptr;
  Factory factory = nullptr;
};

TEST_F(OperatorPlugin, LibraryLeavesTheInterfacesToItsHost) {
  corvtest::ProcessResult nm = corvtest::runProcess({"/usr/bin/nm", "-D", "-C", "--undefined-only", path});
  ASSERT_TRUE(nm.exited && nm.exitStatus == 0) << nm.err;
  EXPECT_NE(std::string::npos, nm.out.find("corvalinthus::Operator::Operator()")) << nm.out;
  EXPECT_NE(std::string::npos, nm.out.find("typeinfo for corvalinthus::Operator")) << nm.out;
  // ... and this program provides them to every library it loads.
  EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, "_ZN12corvalinthus8OperatorC2Ev"));
  EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, "_ZTIN12corvalinthus8OperatorE"));
  EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, "_ZN12corvalinthus6BufferC2EPvi"));
}

TEST_F(OperatorPlugin, FactoryObjectRunsThroughTheOperatorLifecycle) {
  corvalinthus::Operator* op = factory();
  ASSERT_NE(nullptr, op);
  EXPECT_STREQ("1.7.3", op->version());

  // The parameter bytes are the engine's and gone once init returns.
  char* parameters = new char[3]{'a', 'b', 'c'};
  op->init(0, 7, 4, parameters, 3);
  memset(parameters, 0xEE, 3);
  delete[] parameters;

  std::vector<void*> states;
  for (int bucket = 0; bucket < 4; ++bucket) states.push_back(op->stateInit());

  RecordingStateAccess access;
  op->stateAccess(6, nullptr, 0, &access);
  EXPECT_EQ(2, access.key);
  EXPECT_EQ(corvalinthus::WRITELOCK, access.accessType);
  RecordingStateAccess negative;
  op->stateAccess(-3, nullptr, 0, &negative);
  EXPECT_EQ(1, negative.key);

  RecordingCollector collector;
  deliver(op, 6, states, &collector);
  deliver(op, 10, states, &collector);
  deliver(op, 6, states, &collector);
  ASSERT_EQ(3u, collector.emitted.size());
  EXPECT_EQ(3, collector.commits);
  EXPECT_EQ(6, collector.emitted[2].key);
  EXPECT_EQ(2, countOf(collector.emitted[2]));
  EXPECT_EQ(1, countOf(collector.emitted[1]));
  EXPECT_LT(collector.emitted[0].timestamp, collector.emitted[2].timestamp);
  EXPECT_EQ(24, op->getStateSize(states[2]));  // keys 6 and 10, 12 bytes each

  // A checkpoint of bucket 2 restored into a fresh state keeps counting.
  std::list<corvalinthus::Buffer*> buffers;
  op->serializeState(states[2], &buffers);
  ASSERT_EQ(1u, buffers.size());
  void* restored = op->deserializeState(&buffers);
  for (corvalinthus::Buffer* buffer : buffers) {
    op->onReleaseBuffer(buffer->getData(), corvalinthus::StateBuffer);
    delete buffer;
  }
  op->freeState(states[2]);
  states[2] = restored;
  deliver(op, 6, states, &collector);
  EXPECT_EQ(3, countOf(collector.emitted.back()));

  // Every emitted block goes back to the operator once (ASan checks that the
  // release matches how the library allocated it).
  for (const Emitted& event : collector.emitted) op->onReleaseBuffer(event.buf, corvalinthus::EventBuffer);
  for (void* state : states) op->freeState(state);
  delete op;
}

}  // namespace
