// The manager container over the sample manager library, loaded with dlopen
// through the manager loader and talking to a recording control interface:
// the version and factory rules, the defaults of the node settings, the
// manager's parameters restored from their stored Base64 form, every relay,
// outcomes one at a time, and manager callbacks that throw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ControlMessage.pb.h"
#include "core/lang/String.h"
#include "core/util/Base64.h"
#include "core/util/Config.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/ManagerContainer.h"
#include "support/CapturedLog.h"
#include "support/Environment.h"
#include "support/Failure.h"
#include "support/PluginLibraries.h"
#include "support/RecordingCloudControl.h"

namespace {

using core::lang::String;
using core::util::Config;
using corvalinthus::Directory;
using corvalinthus::ManagerContainer;
using corvtest::exampleLibrary;
using corvtest::Record;
using corvtest::RecordingCloudControl;

const char kLogger[] = "corvalinthus.ManagerContainer";

// The stored form of bytes: Base64 without its trailing "=".
std::string stored(const std::string& bytes) {
  std::string copy(bytes);
  corvalinthus::Buffer in(&copy[0], static_cast<int>(copy.size()));
  std::unique_ptr<corvalinthus::Buffer> out(core::util::Base64::encode(&in));
  std::string text(static_cast<char*>(out->getData()), out->getSize());
  delete[] static_cast<char*>(out->getData());
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

class ManagerContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    Directory::init();
    Directory::getInstance()->registerNode(nodeB, 4);
    Directory::getInstance()->registerOperator(counter, 11);
  }

  void TearDown() override {
    container.reset();
    if (Directory::getInstance() != nullptr) Directory::release();
  }

  // A configuration that names the sample library lib<name>.so, plus extra.
  void configure(const std::string& name, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    config.reset(new Config());
    if (!name.empty()) config->setValue("managerLibrary", new String(exampleLibrary(name)));
    for (const auto& entry : extra) config->setValue(entry.first, new String(entry.second));
  }

  void create(const std::string& name, RecordingCloudControl* control = nullptr) {
    configure(name);
    build(control);
  }

  void build(RecordingCloudControl* control = nullptr) {
    container.reset(new ManagerContainer(config.get(), &nodeName, 3, control == nullptr ? &recorder : control,
                                         nullptr));
  }

  // The failure text of building a container over lib<name>.so.
  std::string failureOf(const std::string& name) {
    configure(name);
    return corvtest::failureOf([&] { build(); });
  }

  static std::string echo(const std::string& line) { return "updateNodeParameter(nodeA, echo, " + line + ")"; }

  char nodeB[6] = "nodeB";
  char counter[8] = "counter";
  String nodeName{std::string("nodeA")};
  RecordingCloudControl recorder;
  std::unique_ptr<Config> config;
  std::unique_ptr<ManagerContainer> container;
};

TEST_F(ManagerContainerTest, EveryManagerLibraryPassesTheVersionAndFactoryRules) {
  const std::string format =
      "Unproper Manager/Corvalinthus version format - must be in the following format: x.x.x - instead we got: ";
  struct Case {
    const char* library;
    std::string failure;  // "" when accepted
  };
  const Case cases[] = {
      {"EchoManager", ""},
      {"EchoManagerPatch", ""},
      {"EchoManagerMinor", "Manager/Corvalinthus version (minor) mismatch: 1.7.3 vs. 1.6.3!"},
      {"EchoManagerMajor", "Manager/Corvalinthus version (major) mismatch: 1.7.3 vs. 0.7.3!"},
      {"EchoManagerTwoParts", format + "1.7!"},
      {"EchoManagerNullFactory", "Error while instantiating manager"},
      {"EchoManagerNoFactory",
       "Error while locating classLoader: " + exampleLibrary("EchoManagerNoFactory") + ": undefined symbol: "
       "managerInstance"},
  };
  for (const Case& c : cases) {
    corvtest::CapturedLog log(kLogger);
    EXPECT_EQ(failureOf(c.library), c.failure) << c.library;
    if (c.failure.empty()) {
      EXPECT_TRUE(corvtest::isLoaded(exampleLibrary(c.library))) << c.library;
      container.reset();
    }
    // Accepted or refused, nothing of the library stays once the container
    // (or its half-built self) is gone.
    EXPECT_FALSE(corvtest::isLoaded(exampleLibrary(c.library))) << c.library;
    const int patchLines =
        log.count("INFO corvalinthus.ManagerContainer - Manager/Corvalinthus version (patch) mismatch: 1.7.3 vs. "
                  "1.7.0 (non critical).");
    EXPECT_EQ(patchLines, std::string(c.library) == "EchoManagerPatch" ? 1 : 0) << c.library;
    if (std::string(c.library) != "EchoManagerNoFactory") {
      EXPECT_EQ(log.count("INFO corvalinthus.ManagerContainer - Successfully loaded library: " +
                          exampleLibrary(c.library)),
                1)
          << c.library;
    }
  }
  // The refused ones never reached the control interface.
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(ManagerContainerTest, MissingLibraryIsALoadingFailure) {
  configure("");
  config->setValue("managerLibrary", new String("/nonexistent/libManager.so"));
  std::string failure = corvtest::failureOf([&] { build(); });
  EXPECT_EQ(failure.rfind("Error while loading manager: /nonexistent/libManager.so: ", 0), 0u) << failure;
}

TEST_F(ManagerContainerTest, DefaultsLoadLibManagerFromTheWorkingDirectoryAndAreKept) {
  corvtest::TempDir dir("managercontainer");
  std::filesystem::copy_file(exampleLibrary("EchoManager"), dir.path() + "/libManager.so");
  std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  configure("");
  std::string failure = corvtest::failureOf([&] { build(); });
  ASSERT_EQ(0, chdir(previous.c_str()));
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(config->exists("managerLibrary"));
  EXPECT_STREQ(config->getValue("managerLibrary")->getBytes(), "./libManager.so");
  EXPECT_STREQ(config->getValue("managerInstanceMethodName")->getBytes(), "managerInstance");
  // No default is invented for the parameters.
  EXPECT_FALSE(config->exists("managerParameters"));
  container->start();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{echo("init nodeA 3 "), echo("restored 0")}));
}

TEST_F(ManagerContainerTest, StoredParametersReachInitByteForByte) {
  // 1, 2 and 3 bytes leave 2, 3 and 0 characters modulo 4 once the "=" are
  // gone; the bytes avoid NUL only because the sample echoes them as text.
  const std::string cases[] = {"", "\xff", "\xfb\x01", "ab\x80", "\x01\x02\x03\xfe", "hello", "manager:2 nodes"};
  for (const std::string& bytes : cases) {
    configure("EchoManager", {{"managerParameters", stored(bytes)}});
    build();
    container->start();
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{echo("init nodeA 3 " + bytes), echo("restored 0")}))
        << stored(bytes);
    container.reset();
  }
  // Absent: an empty block.
  create("EchoManager");
  container->start();
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{echo("init nodeA 3 "), echo("restored 0")}));
}

TEST_F(ManagerContainerTest, RelaysReachTheManagerWithTheirArguments) {
  create("EchoManager");
  container->start();
  recorder.take();

  container->onNodeJoin(4);
  container->onNodeLeave(4);
  container->onNodeJoin(9);  // unknown to the directory: an empty name
  container->onTimer();

  CustomProbeMessage custom;
  custom.set_sliceuid(77);
  custom.set_message(std::string("hi\0!", 4).substr(0, 2));
  container->onCustomProbe(&custom);

  PerformanceProbeMessage report;
  report.set_timestamp(123456);
  report.set_nodeid(4);
  CPUProbeMessage* cpu = report.add_cpuprobemessage();
  cpu->set_core(1);
  cpu->set_user(0.5f);
  cpu->set_nice(0);
  cpu->set_sys(0.25f);
  cpu->set_idle(0.25f);
  cpu->set_iowait(7);
  cpu->set_irq(8);
  cpu->set_softirq(9);
  NetworkProbeMessage* nic = report.add_networkprobemessage();
  nic->set_nicname("lo");
  for (int i = 1; i <= 16; ++i) nic->add_value(i);
  SliceProbeMessage* slice = report.add_sliceprobemessage();
  slice->set_operatorid(11);
  slice->set_sliceid(0);
  slice->set_sliceuid(5);
  slice->set_datavolumein(1);
  slice->set_eventcountin(2);
  slice->set_datavolumeout(3);
  slice->set_eventcountout(4);
  slice->set_eventcountproc(5);
  slice->set_statesize(6);
  slice->set_processingtime(7);
  slice->set_queueitemcount(8);
  slice->set_queuesize(9);
  slice->set_queuetimestamp(10);
  slice->set_custompayload("xy");
  container->performanceMetric(&report);

  Record created(corvalinthus::CreateOperator_SUCCESS);
  created.payload1 = "counter";
  created.message = "create";
  container->onActionCompleted(new Record(created));

  EXPECT_EQ(recorder.take(),
            (std::vector<std::string>{
                echo("join nodeB 4"), echo("leave nodeB 4"), echo("join  9"), echo("timer"), echo("custom 77 hi"),
                echo("probe 123456 nodeB 4 cpu1=0.5/0/0.25/0.25/7/8/9 lo=1/2/3/4/5/6/7/8:9/10/11/12/13/14/15/16 "
                     "counter=11/0/5/1/2/3/4/5/6/7/8/9/10/xy"),
                echo("completed 1 counter|||0|0|0|0|create"),
                // The sample deploys slice 0 of a created operator with its line number as uid.
                "deployOperatorSlice(nodeA, counter, 0, 9)"}));
  // The message stays the caller's.
  EXPECT_EQ(report.cpuprobemessage_size(), 1);
}

// Hands an outcome in from inside the manager's own request, the way a
// refusal is reported on the calling thread, and records when the request
// returns.
class ReentrantControl : public RecordingCloudControl {
 public:
  void deployOperatorSlice(char* nodeName, char* operatorName, int sliceId, int sliceUId) override {
    RecordingCloudControl::deployOperatorSlice(nodeName, operatorName, sliceId, sliceUId);
    Record* refused = new Record(corvalinthus::DeployOperatorSlice_FAILED);
    refused->payload2 = operatorName;
    (*container)->onActionCompleted(refused);
    record("deploy returned");
  }
  std::unique_ptr<ManagerContainer>* container = nullptr;
};

TEST_F(ManagerContainerTest, AnOutcomeHandedInDuringOnActionCompletedWaitsForItsReturn) {
  ReentrantControl control;
  control.container = &container;
  create("EchoManager", &control);
  container->start();
  control.take();
  Record* created = new Record(corvalinthus::CreateOperator_SUCCESS);
  created->payload1 = "op";
  container->onActionCompleted(created);
  EXPECT_EQ(control.take(), (std::vector<std::string>{echo("completed 1 op|||0|0|0|0|"),
                                                      "deployOperatorSlice(nodeA, op, 0, 3)", "deploy returned",
                                                      echo("completed 10 |op||0|0|0|0|")}));
}

// Notes whether two outcome echoes were ever in the manager at once.
class OverlapControl : public RecordingCloudControl {
 public:
  void updateNodeParameter(char* nodeName, char* key, char* value) override {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    RecordingCloudControl::updateNodeParameter(nodeName, key, value);
    inside.fetch_sub(1);
  }
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

TEST_F(ManagerContainerTest, OutcomesFromManyThreadsReachTheManagerOneAtATimeInArrivalOrder) {
  OverlapControl control;
  create("EchoManager", &control);
  container->start();
  control.take();
  const int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Record* record = new Record(corvalinthus::RemoveOperatorSlice_SUCCESS);
        record->payload4 = t;
        record->payload5 = i;
        container->onActionCompleted(record);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(control.overlapped.load());
  std::vector<std::string> lines = control.take();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  // Each thread's outcomes in the order it handed them in.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "updateNodeParameter(nodeA, echo, completed 11 |||%d|%d|", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
}

TEST_F(ManagerContainerTest, AManagerCallbackThatThrowsIsLoggedAndTheNextOneStillRuns) {
  create("EchoManagerThrowing");
  container->start();
  recorder.take();
  corvtest::CapturedLog log(kLogger);

  container->onTimer();
  container->onNodeJoin(4);
  container->onNodeLeave(4);
  CustomProbeMessage custom;
  custom.set_sliceuid(1);
  custom.set_message("c");
  container->onCustomProbe(&custom);
  PerformanceProbeMessage report;
  report.set_timestamp(1);
  report.set_nodeid(4);
  report.add_cpuprobemessage()->set_core(0);
  report.add_networkprobemessage()->set_nicname("eth0");
  report.add_sliceprobemessage()->set_operatorid(11);
  container->performanceMetric(&report);  // the views go although the manager threw
  container->onActionCompleted(new Record(corvalinthus::RemoveOperator_SUCCESS));
  container->onActionCompleted(new Record(corvalinthus::RemoveOperator_FAILED));

  std::vector<std::string> calls = recorder.take();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0], echo("timer"));
  EXPECT_EQ(calls[6], echo("completed 4 |||0|0|0|0|"));
  const char* callbacks[] = {"onTimer", "onNodeJoin", "onNodeLeave", "onCustomProbe", "onPerformanceProbe",
                             "onActionCompleted", "onActionCompleted"};
  std::vector<std::string> errors = log.startingWith("ERROR corvalinthus.ManagerContainer - Manager callback ");
  ASSERT_EQ(errors.size(), 7u);
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].rfind(std::string("ERROR corvalinthus.ManagerContainer - Manager callback ") +
                                  callbacks[i] + " failed: echo manager fails after: ",
                              0),
              0u)
        << errors[i];
  }
}

TEST_F(ManagerContainerTest, AnInitThatThrowsFailsTheStart) {
  configure("EchoManagerThrowing", {{"managerParameters", stored("fail init")}});
  build();
  EXPECT_EQ(corvtest::failureOf([&] { container->start(); }),
            "Error while initialising manager: echo manager fails in init");
  // The state is not restored into a manager whose init failed.
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{echo("init nodeA 3 fail init")}));
  container.reset();
  EXPECT_FALSE(corvtest::isLoaded(exampleLibrary("EchoManagerThrowing")));
}

}  // namespace
