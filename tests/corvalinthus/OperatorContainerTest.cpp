// The operator container with real operator libraries and a recording
// layer: layer choice, library loading, per-slice version checks, the INFO
// lines of forwarded requests, and the lifetime of operator objects and
// their library while blocks they emitted are still held elsewhere.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/lang/Exception.h"
#include "corvalinthus/Collector.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/OperatorContainer.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/Layer.h"
#include "support/CapturedLog.h"
#include "support/Environment.h"
#include "support/Failure.h"
#include "support/OperatorRecords.h"
#include "support/PluginLibraries.h"

namespace {

using corvtest::failureOf;

using corvtest::exampleLibrary;
using corvtest::isLoaded;

using corvalinthus::Directory;
using corvalinthus::Operator;
using corvalinthus::OperatorContainer;
using corvalinthus::StartStopType;
using corvalinthus::layers::Event;
using corvalinthus::layers::LayerType;

// Reads the file line by line with newlines stripped. A file that cannot be opened fails the first
// getline, so the result is an empty vector. The tests use it to read the trace that the operator
// library writes.
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Keeps what an operator emits as events, as a batch or a queue would.
class HoldingCollector : public corvalinthus::Collector {
 public:
  // Keeps the operator handle that every emitted event is given, and a pointer to a vector it does
  // not own (the fixture's Shared::held).
  HoldingCollector(std::shared_ptr<Operator> op, std::vector<Event*>* held) : op(std::move(op)), held(held) {}
  // No buffer is offered to the operator; only emitEvent takes part in what the tests observe.
  void* allocEvent(int, int64_t, int) override { return nullptr; }
  // Each emitted buffer becomes a heap Event constructed with the operator's shared handle. The
  // raw pointer goes into the outside vector, so the event outlives this collector and is deleted
  // by the test or by TearDown. The lifetime tests rely on these events keeping the operator, and
  // through it the library, around.
  void emitEvent(int, int64_t, void* buf, int size) override { held->push_back(new Event(buf, size, op)); }
  void commit() override {}
  void flush() override {}
  // Adapter calls are not exercised through this collector. They fail with -1 or do nothing.
  int connectToAdapter(char*, int) override { return -1; }
  int bindAdapter(char*, int) override { return -1; }
  void disconnectAdapter(int) override {}
  void writeAdapter(void*, int, int) override {}
  void readAdapter(void*, int, int) override {}
  void sendCustomProbe(void*, int) override {}

 private:
  // Copied into every Event made by emitEvent.
  std::shared_ptr<Operator> op;
  // Not owned; must outlive every emitEvent call.
  std::vector<Event*>* held;
};

// A layer that records what reaches it. Its slices initialise their
// operator with the trace file and let it emit `emitPerSlice` events.
class RecordingLayer : public corvalinthus::layers::Layer {
 public:
  // State the fixture owns, so it outlives the layer that the container deletes. calls collects
  // one formatted string per recorded call, in arrival order.
  struct Shared {
    std::vector<std::string> calls;
    std::string traceFile;
    // Number of generate calls made on each deployed operator; zero means deploySlice emits
    // nothing.
    int emitPerSlice = 0;
    std::vector<Event*> held;  // events still referenced outside the layer
    // Set by the destructor, so a test can check that destroying the container deleted its layer.
    bool deleted = false;
  };

  // shared is not owned and must outlive the layer.
  explicit RecordingLayer(Shared* shared) : shared(shared) {}
  ~RecordingLayer() override { shared->deleted = true; }

  int getNodeId() override { return 0; }
  int getOperatorId() override { return 0; }
  // Records the enum as its integer value. For example, virtualsynchronydelay arrives as
  // "setLayerType 10" and the default as "setLayerType 0".
  void setLayerType(LayerType layerType) override { record("setLayerType " + std::to_string(layerType)); }
  // Order matters: the call is recorded first, then the operator is initialised with slice ids and
  // the trace file, then it generates, and only then is its handle kept in slices. init writes the
  // "init <sliceId> <sliceUId>" trace line that the lifetime tests expect before any "emit" line.
  void deploySlice(int sliceId, int sliceUId, std::shared_ptr<Operator> op) override {
    record("deploySlice " + std::to_string(sliceId) + " " + std::to_string(sliceUId));
    // init takes a writable char*, so it gets a local copy of the path rather than the shared
    // string. The length is passed explicitly.
    std::string file = shared->traceFile;
    op->init(sliceId, sliceUId, 1, &file[0], static_cast<int>(file.size()));
    // The collector lives only for this call. The events it creates stay in shared->held with
    // their own operator handles.
    HoldingCollector collector(op, &shared->held);
    for (int i = 0; i < shared->emitPerSlice; ++i) op->generate(&collector);
    // This handle keeps the operator alive until removeSlice or the layer's destruction.
    slices[sliceUId] = op;
  }
  void removeSlice(int sliceId, int sliceUId) override {
    record("removeSlice " + std::to_string(sliceId) + " " + std::to_string(sliceUId));
    // Drops the layer's handle; erasing an unknown sliceUId changes nothing.
    slices.erase(sliceUId);
  }
  // Reflects only the slices map, which deploySlice fills and removeSlice empties.
  bool hasSlices() override { return !slices.empty(); }
  // Records the name followed by each argument, space separated, e.g. "registerStageSlice 100 2 11
  // 3 204".
  void registerStageSlice(int a, int b, int c, int d, int e) override { record("registerStageSlice", {a, b, c, d, e}); }
  void unregisterStageSlice(int a, int b, int c, int d, int e) override {
    record("unregisterStageSlice", {a, b, c, d, e});
  }
  void unregisterStageSlices(int a) override { record("unregisterStageSlices", {a}); }
  // The bool becomes 1 or 0 and the token comes last, e.g. "syncReplicaSlice 100 2 10 0 205 1 77".
  void syncReplicaSlice(int a, int b, int c, int d, int e, bool stop, int token) override {
    record("syncReplicaSlice", {a, b, c, d, e, stop ? 1 : 0, token});
  }
  void checkpointNotifierSlice(int, bool) override {}
  void registerDownstreamSlice(int a, int b, int c, int d, int e) override {
    record("registerDownstreamSlice", {a, b, c, d, e});
  }
  void unregisterDownstreamSlice(int a, int b, int c, int d, int e) override {
    record("unregisterDownstreamSlice", {a, b, c, d, e});
  }
  void unregisterDownstreamSlices(int a) override { record("unregisterDownstreamSlices", {a}); }
  void registerUpstreamSlice(int a, int b, int c, int d, int e) override {
    record("registerUpstreamSlice", {a, b, c, d, e});
  }
  void unregisterUpstreamSlice(int a, int b, int c, int d, int e) override {
    record("unregisterUpstreamSlice", {a, b, c, d, e});
  }
  void unregisterUpstreamSlices(int a) override { record("unregisterUpstreamSlices", {a}); }
  // StartStopType converts to int in the initializer list, so PROCESS is recorded as "start 100 2"
  // and GENERATE as "stop 100 1".
  void start(int a, StartStopType t) override { record("start", {a, t}); }
  void stop(int a, StartStopType t) override { record("stop", {a, t}); }
  // key and value are appended as C strings and must be NUL-terminated.
  void updateSliceParameter(int a, char* key, char* value) override {
    record("updateSliceParameter " + std::to_string(a) + " " + key + " " + value);
  }
  void checkpointSlice(int a, int token) override { record("checkpointSlice", {a, token}); }
  void recoverSlice(int a, int token) override { record("recoverSlice", {a, token}); }
  void layerSliceControl(int a, LayerSliceControlMessage* m) override {
    // Only the message's address is recorded, so a test can check that the very object was
    // forwarded without reading it.
    record("layerSliceControl " + std::to_string(a) + " " + pointer(m));
  }
  // Calls the tests do not observe do nothing. Those with results return fixed values: true here,
  // -1 or nullptr for adapters.
  void sendLayerSliceControl(int, int, int, int, LayerSliceControlMessage*) override {}
  void processEvent(corvalinthus::utils::BufferGC*) override {}
  void disseminateEvent(corvalinthus::utils::BufferGC*) override {}
  void prepareState(Operator*, corvalinthus::faulttolerance::CheckpointHandler*, int,
                    std::list<corvalinthus::Buffer*>*, corvalinthus::StateTimestamp*) override {}
  bool disseminateState(int, int, int, int, int, std::list<corvalinthus::utils::BufferGC*>*, int, int) override {
    return true;
  }
  void submitGenerateTask(corvalinthus::OperatorSliceContainer*, int) override {}
  void submitProcessingTask(corvalinthus::OperatorSliceContainer*, int) override {}
  // Both processEventBatch overloads record addresses and sizes only; the list and the buffers are
  // never read.
  void processEventBatch(std::list<corvalinthus::utils::BufferGC*>* list, int sliceId) override {
    record("processEventBatch " + pointer(list) + " " + std::to_string(sliceId));
  }
  void processEventBatch(void* buf, int size, void* batch, int sliceId) override {
    record("processEventBatch " + pointer(buf) + " " + std::to_string(size) + " " + pointer(batch) + " " +
           std::to_string(sliceId));
  }
  void updateState(corvalinthus::faulttolerance::RecoveryHandler*, int, int,
                   std::list<corvalinthus::utils::BufferGC*>*) override {}
  void updateState(corvalinthus::faulttolerance::RecoveryHandler*, int, int, void*, int, void*) override {}
  void checkpointCompleted(int, int) override {}
  void stateSyncCompleted(int, int) override {}
  void onConnect(core::net::TCPConnection*, int, int) override {}
  void onReadDataAdapter(core::net::TCPConnection*, int, char*, int) override {}
  void onReadWriteError(corvalinthus::TCPConnectionPool*, core::net::TCPConnection*, int, char*) override {}
  void onConnectAdapter(int a, int b, int c) override { record("onConnectAdapter", {a, b, c}); }
  void onDisconnectAdapter(int a, int b) override { record("onDisconnectAdapter", {a, b}); }
  // Recorded under the layer's method name, so the container's onReadAdapter shows up as
  // "onReadDataAdapter".
  void onReadDataAdapter(int a, void* buf, int size, int source) override {
    record("onReadDataAdapter " + std::to_string(a) + " " + pointer(buf) + " " + std::to_string(size) + " " +
           std::to_string(source));
  }
  int connectToAdapter(corvalinthus::TCPConnectionPool*, char*, int) override { return -1; }
  core::net::TCPServer* bindAdapter(corvalinthus::utils::ConnectToken*, char*, int) override { return nullptr; }
  void disconnectAdapter(corvalinthus::TCPConnectionPool*, int, int) override {}
  void writeDataAdapter(void*, int, int) override {}
  void readDataAdapter(void*, int, int) override {}
  void shutDownAdapters() override { record("shutDownAdapters"); }
  void sendCustomProbe(int, void*, int) override {}
  void triggerProcessing() override {}
  void collectPerformanceMetrics(PerformanceProbeMessage* m) override { record("collectPerformanceMetrics " + pointer(m)); }

  // Formats an address with the stream's pointer output. The tests build their expected strings
  // with this same function, so both sides print alike.
  static std::string pointer(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
  }

 private:
  // Appends to the shared list, so the record survives the layer's deletion.
  void record(const std::string& call) { shared->calls.push_back(call); }
  // Builds the call string from the name and each int, then records it once.
  void record(const std::string& name, std::initializer_list<int> args) {
    std::string call = name;
    for (int a : args) call += " " + std::to_string(a);
    record(call);
  }

  // Not owned; set by the constructor.
  Shared* shared;
  // Keyed by sliceUId; a second deploy with the same sliceUId replaces the handle.
  std::map<int, std::shared_ptr<Operator>> slices;  // the slices' operator handles
};

class OperatorContainerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh Directory with nodes 1 and 2 and operators 10 and 11. The container's
  // INFO lines resolve ids to these names, e.g. node 2 to nodeB and operator 11 to sink.
  void SetUp() override {
    // GTEST_SKIP leaves SetUp before Directory::init, and TearDown still runs; this is why
    // TearDown checks for an instance.
    if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    Directory::init();
    Directory::getInstance()->registerNode(const_cast<char*>("nodeA"), 1);
    Directory::getInstance()->registerNode(const_cast<char*>("nodeB"), 2);
    Directory::getInstance()->registerOperator(const_cast<char*>("source"), 10);
    Directory::getInstance()->registerOperator(const_cast<char*>("sink"), 11);
    // The operator library appends its trace lines to this file, inside a per-test temporary
    // directory.
    layer.traceFile = dir.path() + "/trace";
  }
  void TearDown() override {
    // Deletes events that a test left behind; deleting them lets go of their operator handles.
    for (Event* e : layer.held) delete e;
    if (Directory::getInstance() != nullptr) Directory::release();
  }

  // A container for operator 10 on node 1 whose record has these lines.
  std::unique_ptr<OperatorContainer> container(const std::string& text) {
    // Stores the parameter text as the record of operator 10, named "source".
    records.put(10, "source", text);
    // Node 1, operator 10. The factory is called during construction, as
    // LoggingParameterChoosesTheLayer shows.
    return std::unique_ptr<OperatorContainer>(new OperatorContainer(&records, 1, 10, factory()));
  }

  OperatorContainer::LayerFactory factory() {
    // Records the logging flag the container chose, then hands it a new layer on the fixture's
    // Shared. The container takes the pointer, and destroying the container deletes the layer, as
    // the deleted flag shows.
    return [this](bool logging) {
      layerChoices.push_back(logging);
      return new RecordingLayer(&layer);
    };
  }

  // Loads the named example library, initialises, and deploys slice 0 with sliceUId 100. The
  // result is the failure text, or empty when nothing was thrown, as the success cases of the
  // version table expect.
  std::string failureOfDeploy(const std::string& libraryName) {
    std::unique_ptr<OperatorContainer> c = container("libraryPath=" + exampleLibrary(libraryName) + "\n");
    c->init();
    return failureOf([&] { c->deploySlice(0, 100); });
  }

  corvtest::TempDir dir{"hosting"};
  corvtest::OperatorRecords records;
  RecordingLayer::Shared layer;
  std::vector<bool> layerChoices;
};

TEST_F(OperatorContainerTest, LoggingParameterChoosesTheLayer) {
  struct Case {
    std::string text;
    bool logging;
  };
  // Only "1" chooses the logging layer; a missing parameter, "0" and "2" all give false.
  const Case cases[] = {{"", false}, {"logging=0\n", false}, {"logging=1\n", true}, {"logging=2\n", false}};
  for (const Case& c : cases) {
    layerChoices.clear();
    // The container is built and dropped at once; construction alone must have called the factory
    // exactly once.
    container(c.text);
    EXPECT_EQ(layerChoices, std::vector<bool>{c.logging}) << c.text;
  }
  // A malformed number fails the construction before any layer exists.
  layerChoices.clear();
  // A value that is not a number makes the constructor throw before the factory is ever called.
  records.put(10, "source", "logging=yes\n");
  EXPECT_EQ(failureOf([&] { OperatorContainer broken(&records, 1, 10, factory()); }),
            "Operator parameter logging of operator source is not a number: yes");
  EXPECT_TRUE(layerChoices.empty());
}

TEST_F(OperatorContainerTest, LayerTypeTextsSelectLayerTypes) {
  struct Case {
    const char* text;
    LayerType layerType;
  };
  using namespace corvalinthus::layers;
  // A null text is the default and selects NOORDER.
  const Case cases[] = {
      {"noorder", NOORDER},
      {"noorderrpc", NOORDERRPC},
      {"noorderstate", NOORDERSTATE},
      {"noorderdelegate", NOORDERDELEGATE},
      {"noordernoduplicates", NOORDERNODUPLICATES},
      {"noordernoduplicatesdelegate", NOORDERNODUPLICATESDELEGATE},
      {"deterministic", DETERMINISTIC},
      {"deterministicfin", DETERMINISTICFIN},
      {"virtualsynchrony", VIRTUALSYNCHRONY},
      {"virtualsynchronydelegate", VIRTUALSYNCHRONYDELEGATE},
      {"virtualsynchronydelay", VIRTUALSYNCHRONYDELAY},
      {"virtualsynchronydelaydelegate", VIRTUALSYNCHRONYDELAYDELEGATE},
      {"virtualsynchronydelayagree", VIRTUALSYNCHRONYDELAYAGREE},
      {"virtualsynchronydelayagreedelegate", VIRTUALSYNCHRONYDELAYAGREEDELEGATE},
      {nullptr, NOORDER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OperatorContainer::layerTypeOf(c.text), c.layerType) << (c.text ? c.text : "null");
  }
  // A name that selects nothing is refused, never read as the default type.
  for (const char* unknown : {"deterministicFin", "Deterministic", "deterministic ", "", "noorder\n"}) {
    std::string failure = failureOf([&] { OperatorContainer::layerTypeOf(unknown); });
    // rfind with position 0 equal to 0 checks that the message starts with this prefix, followed
    // by the list of known types.
    EXPECT_EQ(failure.rfind("Unknown layerType \"" + std::string(unknown) + "\" - known types: noorder, noorderrpc, ", 0),
              0u)
        << failure;
  }
  std::unique_ptr<OperatorContainer> misspelt =
      container("libraryPath=" + exampleLibrary("TracedOperator") + "\nlayerType=noOrder\n");
  // A misspelt layerType in the record fails init itself.
  EXPECT_EQ(failureOf([&] { misspelt->init(); }).rfind("Unknown layerType \"noOrder\"", 0), 0u);
  // init reads the parameter and sets it on the layer.
  std::unique_ptr<OperatorContainer> c =
      container("libraryPath=" + exampleLibrary("TracedOperator") + "\nlayerType=virtualsynchronydelay\n");
  // Construction records no call. init sets the type read from the record, and
  // virtualsynchronydelay arrives as 10.
  c->init();
  EXPECT_EQ(layer.calls, std::vector<std::string>{"setLayerType 10"});
  std::unique_ptr<OperatorContainer> plain = container("libraryPath=" + exampleLibrary("TracedOperator") + "\n");
  plain->init();
  // Without a layerType parameter, init still sets the default type 0.
  EXPECT_EQ(layer.calls.back(), "setLayerType 0");
}

TEST_F(OperatorContainerTest, InitFailuresReachTheCaller) {
  std::string missing = corvtest::examplesDir() + "/libMissingOperator.so";
  std::unique_ptr<OperatorContainer> c = container("libraryPath=" + missing + "\n");
  // The library loader's own error text follows the path.
  EXPECT_EQ(failureOf([&] { c->init(); }),
            "Error while loading operator: " + missing + ": cannot open shared object file: No such file or directory");
  c = container("");
  // An empty record has no libraryPath, and init refuses it.
  EXPECT_EQ(failureOf([&] { c->init(); }), "Error while loading operator: no library path");
  c = container("libraryPath=" + exampleLibrary("TracedOperatorNoFactory") + "\n");
  std::string failure = failureOf([&] { c->init(); });
  // The library loads but lacks the default factory symbol, so locating fails.
  EXPECT_EQ(failure.rfind("Error while locating classLoader: ", 0), 0u) << failure;
  // The factory symbol is a parameter.
  c = container("libraryPath=" + exampleLibrary("TracedOperatorNoFactory") + "\noperatorInstanceMethodName=someOtherInstance\n");
  // Naming another factory symbol with operatorInstanceMethodName lets init succeed and the slice
  // deploy.
  c->init();
  c->deploySlice(0, 1);
  EXPECT_TRUE(c->hasSlices());
  EXPECT_EQ(layer.calls.back(), "deploySlice 0 1");
}

TEST_F(OperatorContainerTest, EveryDeployedObjectPassesTheVersionRule) {
  const char kFormat[] =
      "Unproper Operator/Corvalinthus version format - must be in the following format: x.x.x - instead we got: ";
  struct Case {
    const char* library;
    std::string failure;
  };
  // The versions show the rule: a patch difference passes; a minor or major difference, or
  // anything but three parts, fails. A null version text prints as "(null)", and a factory
  // returning null fails instantiation.
  const Case cases[] = {
      {"TracedOperator", ""},
      {"TracedOperatorPatch", ""},
      {"TracedOperatorMinor", "Operator/Corvalinthus version (minor) mismatch: 1.7.3 vs. 1.8.3!"},
      {"TracedOperatorMajor", "Operator/Corvalinthus version (major) mismatch: 1.7.3 vs. 2.7.3!"},
      {"TracedOperatorTwoParts", std::string(kFormat) + "1.7!"},
      {"TracedOperatorFourParts", std::string(kFormat) + "1.7.3.1!"},
      {"TracedOperatorNullVersion", std::string(kFormat) + "(null)!"},
      {"TracedOperatorNullFactory", "Error while instantiating operator"},
  };
  for (const Case& c : cases) {
    layer.calls.clear();
    // init records setLayerType, so a success leaves 2 calls. A refused operator never reaches
    // deploySlice, which leaves 1 call.
    EXPECT_EQ(failureOfDeploy(c.library), c.failure) << c.library;
    // A refused object never reaches the layer (and is deleted: no leak).
    EXPECT_EQ(layer.calls.size(), c.failure.empty() ? 2u : 1u) << c.library;
  }
}

TEST_F(OperatorContainerTest, PatchDifferenceIsLoggedForEverySlice) {
  // Captures only this logger's lines, from this point on.
  corvtest::CapturedLog log("corvalinthus.OperatorContainer");
  std::unique_ptr<OperatorContainer> c = container("libraryPath=" + exampleLibrary("TracedOperatorPatch") + "\n");
  c->init();
  c->deploySlice(0, 100);
  c->deploySlice(1, 101);
  // The patch check runs for each deployed slice, so the message appears twice. The library is
  // loaded once at init, so its line appears once.
  EXPECT_EQ(log.count("INFO corvalinthus.OperatorContainer - Operator/Corvalinthus version (patch) mismatch: "
                      "1.7.3 vs. 1.7.9 (non critical)."),
            2);
  EXPECT_EQ(log.count("INFO corvalinthus.OperatorContainer - Successfully loaded library: " +
                      exampleLibrary("TracedOperatorPatch")),
            1);
  // Both slices reach the layer despite the patch difference.
  EXPECT_EQ(layer.calls, (std::vector<std::string>{"setLayerType 0", "deploySlice 0 100", "deploySlice 1 101"}));
}

TEST_F(OperatorContainerTest, ForwardsRequestsWithTheirLogLines) {
  // Calls from init are cleared below so that only the forwarded ones are compared.
  std::unique_ptr<OperatorContainer> c = container("libraryPath=" + exampleLibrary("TracedOperator") + "\n");
  c->init();
  layer.calls.clear();
  corvtest::CapturedLog log("corvalinthus.OperatorContainer");
  // Writable arrays, because updateSliceParameter takes char*.
  char key[] = "timerInterval", value[] = "5";
  char bytes[8] = {0};
  std::list<corvalinthus::utils::BufferGC*> batch;
  // Only the addresses of these pointers reach the recorded strings; nothing reads through them.
  auto* message = reinterpret_cast<LayerSliceControlMessage*>(bytes);
  auto* probe = reinterpret_cast<PerformanceProbeMessage*>(bytes + 1);

  // The arguments go to the layer unchanged and in the same order.
  c->registerStageSlice(100, 2, 11, 3, 204);
  c->unregisterStageSlice(100, 2, 11, 3, 204);
  c->unregisterStageSlices(2);
  c->syncReplicaSlice(100, 2, 10, 0, 205, true, 77);
  c->registerUpstreamSlice(2, 11, 1, 300, 100);
  c->unregisterUpstreamSlice(2, 11, 1, 300, 100);
  c->unregisterUpstreamSlices(2);
  c->registerDownstreamSlice(1, 11, 0, 400, 100);
  c->unregisterDownstreamSlice(1, 11, 0, 400, 100);
  c->unregisterDownstreamSlices(1);
  c->start(100, corvalinthus::PROCESS);
  c->stop(100, corvalinthus::GENERATE);
  c->updateSliceParameter(100, key, value);
  c->checkpointSlice(100, 8);
  c->recoverSlice(100, 9);
  c->layerSliceControl(100, message);
  c->processEventBatch(&batch, 2);
  c->processEventBatch(bytes, 8, bytes + 2, 3);
  c->onConnectAdapter(100, 5, 6);
  c->onDisconnectAdapter(100, 6);
  c->onReadAdapter(100, bytes, 4, 6);
  c->collectPerformanceMetrics(probe);
  c->shutDownAdapters();

  using P = RecordingLayer;
  // Every request is forwarded once, in call order, with the same values and addresses.
  EXPECT_EQ(layer.calls, (std::vector<std::string>{
                             "registerStageSlice 100 2 11 3 204",
                             "unregisterStageSlice 100 2 11 3 204",
                             "unregisterStageSlices 2",
                             "syncReplicaSlice 100 2 10 0 205 1 77",
                             "registerUpstreamSlice 2 11 1 300 100",
                             "unregisterUpstreamSlice 2 11 1 300 100",
                             "unregisterUpstreamSlices 2",
                             "registerDownstreamSlice 1 11 0 400 100",
                             "unregisterDownstreamSlice 1 11 0 400 100",
                             "unregisterDownstreamSlices 1",
                             "start 100 2",
                             "stop 100 1",
                             "updateSliceParameter 100 timerInterval 5",
                             "checkpointSlice 100 8",
                             "recoverSlice 100 9",
                             "layerSliceControl 100 " + P::pointer(message),
                             "processEventBatch " + P::pointer(&batch) + " 2",
                             "processEventBatch " + P::pointer(bytes) + " 8 " + P::pointer(bytes + 2) + " 3",
                             "onConnectAdapter 100 5 6",
                             "onDisconnectAdapter 100 6",
                             "onReadDataAdapter 100 " + P::pointer(bytes) + " 4 6",
                             "collectPerformanceMetrics " + P::pointer(probe),
                             "shutDownAdapters",
                         }));
  // Only the register, unregister and sync requests log. For example, registerStageSlice(100, 2,
  // 11, 3, 204) resolves node 2 to nodeB and operator 11 to sink, giving "(nodeB/sink/3/204) with
  // sliceUId 100". For upstream and downstream slices the final argument is not logged and the
  // operator named is the container's own, source.
  const std::string info = "INFO corvalinthus.OperatorContainer - ";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             info + "Register stage slice (nodeB/sink/3/204) with sliceUId 100",
                             info + "Unregister stage slice (nodeB/sink/3/204) with sliceUId 100",
                             info + "Unregister all stage slices for node nodeB",
                             info + "Sync'ing replica slice (nodeB/source/0/205) with sliceUId 100",
                             info + "Register upstream slice (nodeB/sink/1/300) for operator source",
                             info + "Unregister upstream slice (nodeB/sink/1/300) for operator source",
                             info + "Unregister all upstream slices for node nodeB",
                             info + "Register downstream slice (nodeA/sink/0/400) for operator source",
                             info + "Unregister downstream slice (nodeA/sink/0/400) for operator source",
                             info + "Unregister all downstream slices for node nodeA",
                         }));
}

TEST_F(OperatorContainerTest, OperatorAndLibraryOutliveTheContainerUntilTheLastBlockIsBack) {
  std::string path = exampleLibrary("TracedOperator");
  // Each deployed operator emits two events, which stay in layer.held.
  layer.emitPerSlice = 2;
  std::unique_ptr<OperatorContainer> c = container("libraryPath=" + path + "\n");
  c->init();
  c->deploySlice(0, 100);
  // After removal neither the container nor the layer reports a slice, yet the emitted events
  // still hold the operator.
  c->removeSlice(0, 100);
  EXPECT_FALSE(c->hasSlices());
  // Destroying the container deletes the layer.
  c.reset();
  EXPECT_TRUE(layer.deleted);
  // Two emitted blocks are still held (in a batch, a queue, a log...).
  ASSERT_EQ(layer.held.size(), 2u);
  // The library stays loaded while an emitted event still holds the operator.
  EXPECT_TRUE(isLoaded(path));
  // The operator has been initialised and has emitted, but is not yet released or destroyed.
  EXPECT_EQ(linesOf(layer.traceFile), (std::vector<std::string>{"init 0 100", "emit event0", "emit event1"}));

  // Deleting the second event releases event1 first; event0 still holds the operator, so the
  // library stays loaded.
  delete layer.held[1];
  EXPECT_TRUE(isLoaded(path));
  // The last event releases event0. The operator is then destroyed, and the library unloaded after
  // it.
  delete layer.held[0];
  // Cleared so that TearDown does not delete the same events again.
  layer.held.clear();
  // Each block came back once, the object went after the last one, and
  // then the library.
  EXPECT_EQ(linesOf(layer.traceFile),
            (std::vector<std::string>{"init 0 100", "emit event0", "emit event1", "release EventBuffer event1",
                                      "release EventBuffer event0", "destroyed"}));
  EXPECT_FALSE(isLoaded(path));
}

TEST_F(OperatorContainerTest, WithoutOutstandingBlocksEverythingGoesWithTheContainer) {
  // No events are emitted here, so destroying the container is the last release.
  std::string path = exampleLibrary("TracedOperator");
  std::unique_ptr<OperatorContainer> c = container("libraryPath=" + path + "\n");
  c->init();
  c->deploySlice(0, 100);
  c->deploySlice(1, 101);
  c.reset();
  // Each slice had its own operator, so there are two init lines and two "destroyed" lines.
  EXPECT_EQ(linesOf(layer.traceFile), (std::vector<std::string>{"init 0 100", "init 1 101", "destroyed", "destroyed"}));
  EXPECT_FALSE(isLoaded(path));
}

TEST_F(OperatorContainerTest, UnloadLibraryFalseKeepsTheLibraryOpen) {
  std::string path = exampleLibrary("TracedOperatorPatch");
  layer.emitPerSlice = 1;
  // With unloadLibrary=false the operator is still destroyed, but the library stays open.
  std::unique_ptr<OperatorContainer> c = container("libraryPath=" + path + "\nunloadLibrary=false\n");
  c->init();
  c->deploySlice(0, 100);
  c.reset();
  // The only emitted event; deleting it destroys the operator.
  delete layer.held[0];
  // Cleared so that TearDown does not delete the event again.
  layer.held.clear();
  EXPECT_EQ(linesOf(layer.traceFile).back(), "destroyed");
  EXPECT_TRUE(isLoaded(path));
}

}  // namespace
