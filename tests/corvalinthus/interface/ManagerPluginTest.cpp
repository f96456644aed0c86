// The sample manager library loaded the way the engine loads a manager
// library (dlopen with RTLD_NOW, the unmangled factory "managerInstance") and
// driven through the published interfaces with host-side control and record
// objects and the engine's own probe views. RTLD_NOW fails unless this
// program exports the interfaces' constructors and typeinfo, which the
// library leaves for its host.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <typeinfo>
#include <vector>

#include "ProbeViews.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Manager.h"
#include "corvalinthus/interface/CPUProbeImpl.h"
#include "corvalinthus/interface/NetworkProbeImpl.h"
#include "corvalinthus/interface/SliceProbeImpl.h"
#include "support/PluginLibraries.h"
#include "support/RecordingCloudControl.h"
#include "support/Process.h"

namespace {

using corvalinthus::Action;
using corvalinthus::CloudControl;

using corvtest::Record;
using corvtest::RecordingCloudControl;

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

// The views built as the manager container builds them; node and operator
// names come from the directory.
TEST_F(ManagerPlugin, PerformanceReportIsReadThroughEveryView) {
  using corvalinthus::interface::CPUProbeImpl;
  using corvalinthus::interface::NetworkProbeImpl;
  using corvalinthus::interface::SliceProbeImpl;
  corvalinthus::Manager* manager = start("");
  control.take();
  corvalinthus::Directory::init();
  corvalinthus::Directory::getInstance()->registerNode(const_cast<char*>("nodeB"), 4);
  corvalinthus::Directory::getInstance()->registerNode(const_cast<char*>("nodeC"), 6);
  corvalinthus::Directory::getInstance()->registerOperator(const_cast<char*>("counter"), 2);

  corvtest::ProbeViews report(1700000000123456789LL, 4);
  report.cpus.push_back(new CPUProbeImpl(0, 0.25f, 0.0f, 0.125f, 0.625f, 5000000000LL, 7, 8));
  report.cpus.push_back(new CPUProbeImpl(1, 0.5f, 0.5f, 0.0f, 0.0f, 1, 2, 3));
  // Counter i (1 to 16) is 4000000000 + i.
  char lo[] = "lo";
  NetworkProbeImpl* nic = new NetworkProbeImpl();
  report.nics.push_back(nic);
  nic->setNicName(lo);
  for (int i = 0; i < 16; ++i) nic->setValue(i, 4000000000LL + i + 1);
  // Figures 4 to 13 are base + slot but the queue item count, which is 11;
  // the custom payload is not NUL-terminated.
  const int64_t base = 10000000000LL;
  char custom[3] = {'o', 'k', '!'};
  report.slices.push_back(new SliceProbeImpl(2, 1, 8, base + 4, base + 5, base + 6, base + 7, base + 8, base + 9,
                                             base + 10, 11, base + 12, base + 13, custom, 2));
  manager->onPerformanceProbe(&report.report);

  corvtest::ProbeViews empty(5, 6);
  manager->onPerformanceProbe(&empty.report);
  corvalinthus::Directory::release();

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
