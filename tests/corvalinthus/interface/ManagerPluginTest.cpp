// The sample manager library loaded the way the engine loads a manager
// library (dlopen with RTLD_NOW, the unmangled factory "managerInstance") and
// driven through the published interfaces with host-side control, record and
// probe objects. RTLD_NOW fails unless this program exports the interfaces'
// constructors and typeinfo, which the library leaves for its host.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <typeinfo>
#include <vector>

#include "corvalinthus/Manager.h"
#include "support/PluginLibraries.h"
#include "support/Process.h"

namespace {

using corvalinthus::Action;
using corvalinthus::CloudControl;

std::string str(const char* s) { return s == nullptr ? "(null)" : s; }

// Records every request as one line "operation(arguments)".
class RecordingCloudControl : public CloudControl {
 public:
  corvalinthus::OperatorConfig* createOperator(char* operatorName) override {
    add("createOperator(" + str(operatorName) + ")");
    return nullptr;
  }
  void removeOperator(char* operatorName) override { add("removeOperator(" + str(operatorName) + ")"); }
  void deployOperatorSlice(char* nodeName, char* operatorName, int sliceId, int sliceUId) override {
    add("deployOperatorSlice(" + str(nodeName) + ", " + str(operatorName) + ", " + std::to_string(sliceId) + ", " +
        std::to_string(sliceUId) + ")");
  }
  void removeOperatorSlice(int sliceUId) override { add("removeOperatorSlice(" + std::to_string(sliceUId) + ")"); }
  void syncOperatorSlice(int, int) override { add("syncOperatorSlice"); }
  void migrateOperatorSlice(int, int, char*) override { add("migrateOperatorSlice"); }
  void launchOperatorSlice(int sliceUId) override { add("launchOperatorSlice(" + std::to_string(sliceUId) + ")"); }
  void launchOperatorSlice(int sliceUId, LaunchTeardownMode mode) override {
    add("launchOperatorSlice(" + std::to_string(sliceUId) + ", mode " + std::to_string(mode) + ")");
  }
  void tearDownOperatorSlice(int) override { add("tearDownOperatorSlice"); }
  void tearDownOperatorSlice(int, LaunchTeardownMode) override { add("tearDownOperatorSlice(mode)"); }
  void updateNodeParameter(char* nodeName, char* key, char* value) override {
    add("updateNodeParameter(" + str(nodeName) + ", " + str(key) + ", " + str(value) + ")");
  }
  void updateSliceParameter(int, char*, char*) override { add("updateSliceParameter"); }
  void checkpointOperatorSlice(int) override { add("checkpointOperatorSlice"); }
  void recoverOperatorSlice(int) override { add("recoverOperatorSlice"); }
  void wireOperator(char*, char*) override { add("wireOperator"); }
  void unwireOperator(char*, char*) override { add("unwireOperator"); }
  void shutDownNode(char*) override { add("shutDownNode"); }
  int connectToAdapter(char*, int) override {
    add("connectToAdapter");
    return 0;
  }
  int bindAdapter(char*, int) override {
    add("bindAdapter");
    return 0;
  }
  void disconnectAdapter(int) override { add("disconnectAdapter"); }
  void writeAdapter(void* buf, int size, int sourceId) override {
    add("writeAdapter(" + std::string(static_cast<char*>(buf), size) + ", " + std::to_string(sourceId) + ")");
    written = buf;
  }
  void readAdapter(void* buf, int size, int sourceId) override {
    add("readAdapter(" + std::to_string(size) + ", " + std::to_string(sourceId) + ")");
    readInto = static_cast<char*>(buf);
  }
  void checkpointManagerState() override { add("checkpointManagerState"); }
  void shutDown() override { add("shutDown"); }

  // The lines recorded since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }

  void* written = nullptr;   // the buffer of the last writeAdapter
  char* readInto = nullptr;  // the buffer of the last readAdapter

 private:
  void add(const std::string& line) { calls.push_back(line); }
  std::vector<std::string> calls;
};

// An outcome as the engine reports one: unset texts "", unset numbers 0.
class Record : public corvalinthus::ActionRecord {
 public:
  explicit Record(Action action) : action(action) {}
  Action getAction() override { return action; }
  char* getPayload1() override { return &payload1[0]; }
  char* getPayload2() override { return &payload2[0]; }
  char* getPayload3() override { return &payload3[0]; }
  int getPayload4() override { return payload4; }
  int getPayload5() override { return payload5; }
  int getPayload6() override { return payload6; }
  int getPayload7() override { return payload7; }
  char* getMessage() override { return hasMessage ? &message[0] : nullptr; }

  Action action;
  std::string payload1, payload2, payload3, message;
  int payload4 = 0, payload5 = 0, payload6 = 0, payload7 = 0;
  bool hasMessage = true;
};

class Cpu : public corvalinthus::CPUProbe {
 public:
  Cpu(int32_t core, float user, float nice, float sys, float idle, int64_t iowait, int64_t irq, int64_t softirq)
      : core(core), user(user), nice(nice), sys(sys), idle(idle), iowait(iowait), irq(irq), softirq(softirq) {}
  int32_t getCore() override { return core; }
  float getUser() override { return user; }
  float getNice() override { return nice; }
  float getSys() override { return sys; }
  float getIdle() override { return idle; }
  int64_t getIowait() override { return iowait; }
  int64_t getIrq() override { return irq; }
  int64_t getSoftirq() override { return softirq; }

 private:
  int32_t core;
  float user, nice, sys, idle;
  int64_t iowait, irq, softirq;
};

// Counter i (1 to 16) is base + i.
class Nic : public corvalinthus::NetworkProbe {
 public:
  Nic(const std::string& name, int64_t base) : name(name), base(base) {}
  char* getNICName() override { return &name[0]; }
  int64_t getReceivedBytes() override { return base + 1; }
  int64_t getReceivedPackets() override { return base + 2; }
  int64_t getReceivedErrors() override { return base + 3; }
  int64_t getReceivedDrop() override { return base + 4; }
  int64_t getReceivedFifo() override { return base + 5; }
  int64_t getReceivedFrame() override { return base + 6; }
  int64_t getReceivedCompressed() override { return base + 7; }
  int64_t getReceivedMulticast() override { return base + 8; }
  int64_t getSentBytes() override { return base + 9; }
  int64_t getSentPackets() override { return base + 10; }
  int64_t getSentErrors() override { return base + 11; }
  int64_t getSentDrop() override { return base + 12; }
  int64_t getSentFifo() override { return base + 13; }
  int64_t getSentFrame() override { return base + 14; }
  int64_t getSentCompressed() override { return base + 15; }
  int64_t getSentMulticast() override { return base + 16; }

 private:
  std::string name;
  int64_t base;
};

// Figures 4 to 13 are base + slot but the queue item count, which is 11; the
// custom payload is not NUL-terminated.
class Slice : public corvalinthus::SliceProbe {
 public:
  Slice(const std::string& operatorName, int operatorId, int sliceId, int sliceUId, int64_t base)
      : operatorName(operatorName), operatorId(operatorId), sliceId(sliceId), sliceUId(sliceUId), base(base) {}
  char* getOperatorName() override { return &operatorName[0]; }
  int getOperatorId() override { return operatorId; }
  int getSliceId() override { return sliceId; }
  int getSliceUId() override { return sliceUId; }
  int64_t getDataVolumeIn() override { return base + 4; }
  int64_t getEventCountIn() override { return base + 5; }
  int64_t getDataVolumeOut() override { return base + 6; }
  int64_t getEventCountOut() override { return base + 7; }
  int64_t getEventCountProcessing() override { return base + 8; }
  int64_t getStateSize() override { return base + 9; }
  int64_t getProcessingTime() override { return base + 10; }
  int getQueueItemCount() override { return 11; }
  int64_t getQueueSize() override { return base + 12; }
  int64_t getQueueTimestamp() override { return base + 13; }
  char* getCustomPayload() override { return custom; }
  int getCustomPayloadSize() override { return 2; }

 private:
  std::string operatorName;
  int operatorId, sliceId, sliceUId;
  int64_t base;
  char custom[3] = {'o', 'k', '!'};
};

class Report : public corvalinthus::PerformanceProbe {
 public:
  Report(int64_t timestamp, const std::string& nodeName, int nodeId)
      : timestamp(timestamp), nodeName(nodeName), nodeId(nodeId) {}
  ~Report() override {
    for (auto* p : cpus) delete p;
    for (auto* p : nics) delete p;
    for (auto* p : slices) delete p;
  }
  int64_t getTimestamp() override { return timestamp; }
  char* getNodeName() override { return &nodeName[0]; }
  int getNodeId() override { return nodeId; }
  std::vector<corvalinthus::CPUProbe*>* getCPUProbes() override { return &cpus; }
  std::vector<corvalinthus::NetworkProbe*>* getNetworkProbes() override { return &nics; }
  std::vector<corvalinthus::SliceProbe*>* getSliceProbes() override { return &slices; }

  std::vector<corvalinthus::CPUProbe*> cpus;
  std::vector<corvalinthus::NetworkProbe*> nics;
  std::vector<corvalinthus::SliceProbe*> slices;

 private:
  int64_t timestamp;
  std::string nodeName;
  int nodeId;
};

class ManagerPlugin : public ::testing::Test {
 protected:
  typedef corvalinthus::Manager* (*Factory)();

  void SetUp() override {
    path = corvtest::exampleLibrary("EchoManager");
    library = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, library) << dlerror();
    factory = reinterpret_cast<Factory>(dlsym(library, "managerInstance"));
    ASSERT_NE(nullptr, factory) << dlerror();
  }

  void TearDown() override {
    for (corvalinthus::Manager* manager : managers) delete manager;
    if (library != nullptr) dlclose(library);
  }

  // A manager started the way the engine starts one: version, init (with
  // parameter bytes that are not NUL-terminated and gone after the call),
  // then deserializeState with the saved blocks, which are freed after it.
  corvalinthus::Manager* start(const std::string& parameters, const std::vector<std::string>& saved = {}) {
    corvalinthus::Manager* manager = factory();
    managers.push_back(manager);
    EXPECT_STREQ("1.7.3", manager->version());
    std::vector<char> bytes(parameters.begin(), parameters.end());
    bytes.push_back('#');
    manager->init(&control, nodeName, 3, bytes.data(), static_cast<int>(parameters.size()));
    bytes.assign(bytes.size(), '\xEE');
    std::list<corvalinthus::Buffer*>* blocks = new std::list<corvalinthus::Buffer*>();
    std::vector<std::string> copies(saved);
    for (std::string& block : copies) {
      blocks->push_back(new corvalinthus::Buffer(&block[0], static_cast<int>(block.size())));
    }
    manager->deserializeState(blocks);
    for (corvalinthus::Buffer* block : *blocks) delete block;
    delete blocks;
    return manager;
  }

  std::string echo(const std::string& line) { return "updateNodeParameter(nodeA, echo, " + line + ")"; }

  std::string path;
  void* library = nullptr;
  Factory factory = nullptr;
  RecordingCloudControl control;
  char nodeName[6] = "nodeA";
  std::vector<corvalinthus::Manager*> managers;
};

TEST_F(ManagerPlugin, LibraryBindsTheInterfacesAgainstItsHost) {
  corvtest::ProcessResult nm = corvtest::runProcess({"/usr/bin/nm", "-D", "-C", "--undefined-only", path});
  ASSERT_TRUE(nm.exited && nm.exitStatus == 0) << nm.err;
  for (const char* symbol : {"corvalinthus::Manager::Manager()", "corvalinthus::Manager::~Manager()",
                             "typeinfo for corvalinthus::Manager", "corvalinthus::Buffer::Buffer(void*, int)"}) {
    EXPECT_NE(std::string::npos, nm.out.find(symbol)) << symbol << " in\n" << nm.out;
  }
  // The library's manager class derives from this program's Manager: the
  // same typeinfo object, not a copy of its own.
  corvalinthus::Manager* manager = factory();
  managers.push_back(manager);
  const abi::__si_class_type_info* derived = dynamic_cast<const abi::__si_class_type_info*>(&typeid(*manager));
  ASSERT_NE(nullptr, derived);
  EXPECT_EQ(&typeid(corvalinthus::Manager), derived->__base_type);
}

TEST_F(ManagerPlugin, EveryCallbackReachesTheManagerWithItsArguments) {
  corvalinthus::Manager* manager = start("xyz");
  EXPECT_EQ((std::vector<std::string>{echo("init nodeA 3 xyz"), echo("restored 0")}), control.take());

  char nodeB[] = "nodeB";
  manager->onNodeJoin(nodeB, 4);
  manager->onNodeLeave(nodeB, 4);
  char probe[] = {'h', 'i', '!'};
  manager->onCustomProbe(77, probe, 2);
  manager->onTimer();
  manager->onConnectAdapter(9000, 5);
  // The engine fills the buffer the manager asked to be read into.
  char* readInto = control.readInto;
  ASSERT_NE(nullptr, readInto);
  memcpy(readInto, "ping", 4);
  manager->onReadAdapter(readInto, 4, 5);
  manager->onDisconnectAdapter(5);
  EXPECT_EQ((std::vector<std::string>{
                echo("join nodeB 4"),
                echo("leave nodeB 4"),
                echo("custom 77 hi"),
                echo("timer"),
                echo("connect 9000 5"),
                "readAdapter(4, 5)",
                echo("read 4 5"),
                "writeAdapter(ping, 5)",
                "readAdapter(4, 5)",
                echo("disconnect 5"),
            }),
            control.take());
  EXPECT_EQ(static_cast<void*>(readInto), control.written);
  EXPECT_EQ(readInto, control.readInto);
}

// A created operator is deployed, a deployed slice started for processing
// (the two-argument launch, slot 7); other outcomes are only echoed.
TEST_F(ManagerPlugin, CompletionsAreReadAndAnsweredWithRequests) {
  corvalinthus::Manager* manager = start("");
  control.take();  // lines 1 and 2

  Record created(corvalinthus::CreateOperator_SUCCESS);
  created.payload1 = "counter";
  created.message = "create counter";
  manager->onActionCompleted(&created);

  Record deployed(corvalinthus::DeployOperatorSlice_SUCCESS);
  deployed.payload4 = 3;
  manager->onActionCompleted(&deployed);

  Record lost(corvalinthus::RemoveOperatorSlice_SUCCESS);
  lost.payload4 = 3;
  lost.hasMessage = false;
  manager->onActionCompleted(&lost);

  Record refused(corvalinthus::DeployOperatorSlice_FAILED);
  refused.payload1 = "nodeZ";
  refused.payload2 = "counter";
  refused.payload4 = -1;
  refused.payload5 = 2;
  refused.payload6 = 1;
  refused.payload7 = 8;
  refused.message = "no such node";
  manager->onActionCompleted(&refused);

  EXPECT_EQ((std::vector<std::string>{
                echo("completed 1 counter|||0|0|0|0|create counter"),
                "deployOperatorSlice(nodeA, counter, 0, 3)",
                echo("completed 9 |||3|0|0|0|"),
                "launchOperatorSlice(3, mode 4)",
                echo("completed 11 |||3|0|0|0|(null)"),
                echo("completed 10 nodeZ|counter||-1|2|1|8|no such node"),
            }),
            control.take());
}

// What one manager saves, a new manager restores (a change of manager): the
// blocks come back to their owner once stored, and the new one counts on.
TEST_F(ManagerPlugin, SavedStateIsRestoredByTheNextManager) {
  corvalinthus::Manager* first = start("");
  first->onTimer();
  std::list<corvalinthus::Buffer*> blocks;
  first->serializeState(&blocks);
  ASSERT_EQ(1u, blocks.size());
  std::vector<std::string> stored;
  for (corvalinthus::Buffer* block : blocks) {
    stored.emplace_back(static_cast<char*>(block->getData()), block->getSize());
    first->onReleaseBuffer(block->getData());
    delete block;
  }
  EXPECT_EQ(std::string("\x03\0\0\0\0\0\0\0", 8), stored[0]);
  control.take();

  corvalinthus::Manager* second = start("again", stored);
  Record created(corvalinthus::CreateOperator_SUCCESS);
  created.payload1 = "sink";
  second->onActionCompleted(&created);
  EXPECT_EQ((std::vector<std::string>{
                echo("init nodeA 3 again"),
                echo("restored 1"),
                echo("completed 1 sink|||0|0|0|0|"),
                "deployOperatorSlice(nodeA, sink, 0, 6)",
            }),
            control.take());
}

TEST_F(ManagerPlugin, PerformanceReportIsReadThroughEveryView) {
  corvalinthus::Manager* manager = start("");
  control.take();

  Report report(1700000000123456789LL, "nodeB", 4);
  report.cpus.push_back(new Cpu(0, 0.25f, 0.0f, 0.125f, 0.625f, 5000000000LL, 7, 8));
  report.cpus.push_back(new Cpu(1, 0.5f, 0.5f, 0.0f, 0.0f, 1, 2, 3));
  report.nics.push_back(new Nic("lo", 4000000000LL));
  report.slices.push_back(new Slice("counter", 2, 1, 8, 10000000000LL));
  manager->onPerformanceProbe(&report);

  Report empty(5, "nodeC", 6);
  manager->onPerformanceProbe(&empty);

  EXPECT_EQ((std::vector<std::string>{
                echo("probe 1700000000123456789 nodeB 4"
                     " cpu0=0.25/0/0.125/0.625/5000000000/7/8 cpu1=0.5/0.5/0/0/1/2/3"
                     " lo=4000000001/4000000002/4000000003/4000000004/4000000005/4000000006/4000000007/4000000008"
                     ":4000000009/4000000010/4000000011/4000000012/4000000013/4000000014/4000000015/4000000016"
                     " counter=2/1/8/10000000004/10000000005/10000000006/10000000007/10000000008/10000000009"
                     "/10000000010/11/10000000012/10000000013/ok"),
                echo("probe 5 nodeC 6"),
            }),
            control.take());
}

}  // namespace
