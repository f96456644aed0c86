// The manager container over the sample manager library, loaded with dlopen
// through the manager loader, its control API talking to a recording node:
// the version and factory rules, the defaults of the node settings, the
// manager's parameters restored from their stored Base64 form, every relay,
// completions by token, the adapter operations, and manager callbacks that
// throw.
#include <boost/asio/io_service.hpp>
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
#include "corvalinthus/interface/CloudControlImpl.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "support/CapturedLog.h"
#include "support/Environment.h"
#include "support/Failure.h"
#include "support/StoredText.h"
#include "support/PluginLibraries.h"
#include "support/RecordingControlRequests.h"

namespace {

using core::lang::String;
using core::util::Config;
using corvalinthus::Directory;
using corvalinthus::ManagerContainer;
using corvtest::exampleLibrary;
using corvtest::RecordingControlRequests;
using corvtest::storedParameters;

// The logger whose output CapturedLog collects here; every expected log line below starts with the
// level and then this name.
const char kLogger[] = "corvalinthus.ManagerContainer";

// Fixture: SetUp fills the Directory singleton with nodes 3 and 4 and operator 11, and routes the
// recording node's completions back into the container; each test then builds a container through
// configure() and build(), or create(). The container is given id 3 and the name nodeA, so the
// manager sees itself as nodeA.
class ManagerContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown still runs after GTEST_SKIP, which is why it checks both container and the
    // Directory instance for null before using them.
    if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    Directory::init();
    Directory::getInstance()->registerNode(nodeA, 3);
    Directory::getInstance()->registerNode(nodeB, 4);
    // The lambda reads the container member when it is called, so it always reaches the container
    // that build() made last. TearDown drains and clears this callback before destroying the
    // container.
    requests.deliver = [this](bool success, int token, char* payload) {
      container->onActionCompleted(success, token, payload);
    };
    Directory::getInstance()->registerOperator(counter, 11);
  }

  void TearDown() override {
    // The order matters: pending deliveries run while the container still exists, then the control
    // API is muted and the callback dropped, and only then is the container destroyed, so no
    // delivery reaches a deleted container.
    requests.drain();
    if (container != nullptr) container->getCloudControl()->mute();
    requests.deliver = nullptr;
    container.reset();
    // Directory is process-wide, and releasing it lets the next test start from a fresh init().
    if (Directory::getInstance() != nullptr) Directory::release();
  }

  // A configuration that names the sample library lib<name>.so, plus extra.
  void configure(const std::string& name, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // A fresh Config for each call, so values from an earlier loop case never carry over. An empty
    // name leaves managerLibrary unset, and the container then falls back to its default path.
    config.reset(new Config());
    if (!name.empty()) config->setValue("managerLibrary", new String(exampleLibrary(name)));
    for (const auto& entry : extra) config->setValue(entry.first, new String(entry.second));
  }

  void create(const std::string& name) {
    configure(name);
    build();
  }

  // The config stays owned by the fixture, so it must outlive the container. As the tests show,
  // construction loads the library and, on success, restores the state through the recording node.
  void build() { container.reset(new ManagerContainer(&ioService, &requests, config.get(), &nodeName, 3)); }

  // The node calls since the last call, without the state restores and
  // configuration reads.
  std::vector<std::string> calls() {
    // Draining first lets queued deliveries run, and record their own node calls, before the
    // record is taken. take() empties it, so each call() returns only what happened since the
    // previous one.
    requests.drain();
    std::vector<std::string> out;
    for (const std::string& line : requests.take()) {
      // rfind(prefix, 0) == 0 is a starts-with test. These two kinds of call come from building
      // and from configuration reads, so expectations list only the calls a test provoked.
      if (line.rfind("recoverManager", 0) == 0 || line.rfind("getOperatorConfigImpl", 0) == 0) continue;
      out.push_back(line);
    }
    return out;
  }

  // The failure text of building a container over lib<name>.so.
  std::string failureOf(const std::string& name) {
    configure(name);
    // An empty string means the build succeeded; the cases table relies on this. When the
    // constructor throws, reset never receives a pointer and container stays null.
    return corvtest::failureOf([&] { build(); });
  }

  // Every line the sample manager sends back is recorded as this call, always with the same id
  // prefix.
  static std::string echo(const std::string& line) { return "updateParameterRPC(3/-1/-1/-1, echo=" + line + ")"; }

  // Mutable char arrays because the Directory and the control API take char*. Each size is the
  // text plus its NUL: "nodeA" needs 5+1=6 and "counter" 7+1=8.
  char nodeA[6] = "nodeA";
  char nodeB[6] = "nodeB";
  char counter[8] = "counter";
  String nodeName{std::string("nodeA")};
  boost::asio::io_service ioService;
  RecordingControlRequests requests;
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
  // The failure texts compare the container's version 1.7.3 with each library's. A minor or major
  // difference refuses the library, a patch difference only logs at INFO, and a two-part version
  // fails the format check. A factory that returns null and a missing factory symbol are both
  // refused.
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
      // An accepted library stays loaded as long as its container lives.
      EXPECT_TRUE(corvtest::isLoaded(exampleLibrary(c.library))) << c.library;
      // Resetting before the next check lets the test see the library unloaded on destruction.
      container.reset();
    }
    // Accepted or refused, nothing of the library stays once the container
    // (or its half-built self) is gone.
    EXPECT_FALSE(corvtest::isLoaded(exampleLibrary(c.library))) << c.library;
    const int patchLines =
        log.count("INFO corvalinthus.ManagerContainer - Manager/Corvalinthus version (patch) mismatch: 1.7.3 vs. "
                  "1.7.0 (non critical).");
    EXPECT_EQ(patchLines, std::string(c.library) == "EchoManagerPatch" ? 1 : 0) << c.library;
    // The library without the factory symbol fails while its symbol is located, so it is left out
    // of the check for the load line.
    if (std::string(c.library) != "EchoManagerNoFactory") {
      EXPECT_EQ(log.count("INFO corvalinthus.ManagerContainer - Successfully loaded library: " +
                          exampleLibrary(c.library)),
                1)
          << c.library;
    }
  }
  // Only the accepted ones built a control API, which restored the state.
  EXPECT_EQ(requests.take(), (std::vector<std::string>{"recoverManagerSystemStateZookeeper()",
                                                       "recoverManagerSystemStateZookeeper()"}));
}

TEST_F(ManagerContainerTest, MissingLibraryIsALoadingFailure) {
  configure("");
  // Set directly, bypassing exampleLibrary. The loader's error text after the path varies, so only
  // the prefix is compared.
  config->setValue("managerLibrary", new String("/nonexistent/libManager.so"));
  std::string failure = corvtest::failureOf([&] { build(); });
  EXPECT_EQ(failure.rfind("Error while loading manager: /nonexistent/libManager.so: ", 0), 0u) << failure;
}

TEST_F(ManagerContainerTest, AStateRestoreThatFailsLeavesNoManagerBehind) {
  // The recording node throws on this call, so the state restore inside construction fails; the
  // half-built container must still unload the library.
  requests.throwing = {"recoverManagerSystemStateZookeeper"};
  EXPECT_EQ(failureOf("EchoManager"), "fail recoverManagerSystemStateZookeeper");
  EXPECT_EQ(container, nullptr);
  EXPECT_FALSE(corvtest::isLoaded(exampleLibrary("EchoManager")));
}

TEST_F(ManagerContainerTest, DefaultsLoadLibManagerFromTheWorkingDirectoryAndAreKept) {
  corvtest::TempDir dir("managercontainer");
  std::filesystem::copy_file(exampleLibrary("EchoManager"), dir.path() + "/libManager.so");
  std::string previous = std::filesystem::current_path().string();
  // The default path is relative, so the working directory is switched to the one holding the
  // copy, and switched back right after build.
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  configure("");
  std::string failure = corvtest::failureOf([&] { build(); });
  ASSERT_EQ(0, chdir(previous.c_str()));
  EXPECT_EQ(failure, "");
  // The container writes its defaults back into the Config it was given.
  ASSERT_TRUE(config->exists("managerLibrary"));
  EXPECT_STREQ(config->getValue("managerLibrary")->getBytes(), "./libManager.so");
  EXPECT_STREQ(config->getValue("managerInstanceMethodName")->getBytes(), "managerInstance");
  // No default is invented for the parameters.
  EXPECT_FALSE(config->exists("managerParameters"));
  container->start();
  // With no parameters the init echo ends in a space followed by nothing.
  EXPECT_EQ(calls(), (std::vector<std::string>{echo("init nodeA 3 "), echo("restored 0")}));
}

TEST_F(ManagerContainerTest, StoredParametersReachInitByteForByte) {
  // 1, 2 and 3 bytes leave 2, 3 and 0 characters modulo 4 once the "=" are
  // gone; the bytes avoid NUL only because the sample echoes them as text.
  const std::string cases[] = {"", "\xff", "\xfb\x01", "ab\x80", "\x01\x02\x03\xfe", "hello", "manager:2 nodes"};
  for (const std::string& bytes : cases) {
    configure("EchoManager", {{"managerParameters", storedParameters(bytes)}});
    build();
    container->start();
    EXPECT_EQ(calls(), (std::vector<std::string>{echo("init nodeA 3 " + bytes), echo("restored 0")}))
        << storedParameters(bytes);
    // Each case loads and unloads the library on its own.
    container.reset();
  }
  // Absent: an empty block.
  create("EchoManager");
  container->start();
  EXPECT_EQ(calls(), (std::vector<std::string>{echo("init nodeA 3 "), echo("restored 0")}));
}

TEST_F(ManagerContainerTest, RelaysReachTheManagerWithTheirArguments) {
  create("EchoManager");
  container->start();
  // This call() discards the start-up echoes, so the comparison below covers only the relays.
  calls();

  container->onNodeJoin(4);
  container->onNodeLeave(4);
  // The empty name shows up as the double space in "join  9".
  container->onNodeJoin(9);  // unknown to the directory: an empty name
  container->onTimer();

  CustomProbeMessage custom;
  custom.set_sliceuid(77);
  // substr keeps only "hi", the part before the embedded NUL.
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
  // The echo prints the 16 values as two groups of eight joined by a colon.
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
  // In the echo, node 4 is resolved to nodeB and operator 11 to counter, and the CPU and slice
  // fields appear in the order they were set.
  container->performanceMetric(&report);

  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                echo("join nodeB 4"), echo("leave nodeB 4"), echo("join  9"), echo("timer"), echo("custom 77 hi"),
                echo("probe 123456 nodeB 4 cpu1=0.5/0/0.25/0.25/7/8/9 lo=1/2/3/4/5/6/7/8:9/10/11/12/13/14/15/16 "
                     "counter=11/0/5/1/2/3/4/5/6/7/8/9/10/xy")}));
  // The message stays the caller's.
  EXPECT_EQ(report.cpuprobemessage_size(), 1);
}

// A completion reaches the control API by its token: the operator the test
// creates through the manager's control API is reported to the manager,
// which deploys its slice 0 on its own node (uid: its echo line number) and
// starts it for processing once deployed.
TEST_F(ManagerContainerTest, CompletionsReachTheControlApiAndTheManagerByToken) {
  create("EchoManager");
  container->start();
  calls();
  corvtest::CapturedLog log(kLogger);
  // The returned object belongs to the caller and is deleted at once.
  delete container->getCloudControl()->createOperator(counter);
  std::vector<std::string> lines = calls();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "registerOperatorZookeeper(counter, logging=0, t0)",
                       echo("completed 1 counter|||0|0|0|0|Create operator counter\nok registerOperatorZookeeper"),
                       "registerSliceZookeeper(3/11/0/3)", "deployOperatorSliceRPC(3/11/0/3, t1)",
                       echo("completed 9 |||3|0|0|0|ok deployOperatorSliceRPC"),
                       "launchOperatorSliceRPC(3/11/0/3, mode 4, t2)",
                       echo("completed 21 |||3|0|0|0|ok launchOperatorSliceRPC")}));
  // The tokens the recording node issued, in order; tokens[0] belongs to the operator
  // registration.
  std::vector<int> tokens = requests.issuedTokens();
  EXPECT_EQ(log.count("TRACE corvalinthus.ManagerContainer - Received completion notification for TxToken: " +
                      std::to_string(tokens[0]) + " - Status: 0"),
            1);

  // A failure, and a token nobody holds.
  requests.failing = {"registerOperatorZookeeper"};
  char other[] = "other";
  delete container->getCloudControl()->createOperator(other);
  // This token is 1000 past the last one issued, so no transaction holds it. It adds no node call:
  // only the registration and the failed completion are recorded.
  container->onActionCompleted(true, tokens.back() + 1000, "stray");
  lines = calls();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], echo("completed 2 other|||0|0|0|0|Create operator other\nfailed registerOperatorZookeeper"));
  // Status 1 for the failed outcome, against 0 for the successful one above.
  EXPECT_EQ(log.count("TRACE corvalinthus.ManagerContainer - Received completion notification for TxToken: " +
                      std::to_string(requests.issuedTokens().back()) + " - Status: 1"),
            1);
}

TEST_F(ManagerContainerTest, ALostNodeReachesTheManagerAndThenTheControlApi) {
  create("EchoManager");
  container->start();
  delete container->getCloudControl()->createOperator(counter);  // deploys uid 3 on nodeA
  calls();
  container->onNodeLeave(3);
  // The manager hears of the loss first. Then the control API unregisters the slice that was
  // deployed on the lost node and reports that to the manager.
  EXPECT_EQ(calls(), (std::vector<std::string>{echo("leave nodeA 3"), "unregisterSliceZookeeper(3/11/0/3)",
                                               echo("completed 11 |||3|0|0|0|(null)")}));
}

TEST_F(ManagerContainerTest, AdapterOperationsGoThroughTheNode) {
  // Init of the token singleton. The local struct's destructor releases it at scope exit, even
  // when an ASSERT returns early.
  corvalinthus::utils::ConnectTokenManager::init();
  struct Release {
    ~Release() { corvalinthus::utils::ConnectTokenManager::release(); }
  } release;
  create("EchoManager");
  container->start();
  calls();
  corvtest::CapturedLog log(kLogger);
  char host[] = "127.0.0.1";
  EXPECT_EQ(container->getCloudControl()->connectToAdapter(host, 5000), 7);
  // The node could not bind: nothing kept, port id 0.
  EXPECT_EQ(container->getCloudControl()->bindAdapter(host, 5001), 0);
  container->getCloudControl()->disconnectAdapter(2);
  char bytes[4] = {'a', 'b', 'c', 'd'};
  // Source 5 was never connected, so the write and the read are each dropped with one WARN and
  // reach no node call.
  container->getCloudControl()->writeAdapter(bytes, 4, 5);  // no such connection
  container->getCloudControl()->readAdapter(bytes, 4, 5);
  container->shutDown();  // no servers to stop
  EXPECT_EQ(calls(), (std::vector<std::string>{"connectToAdapter(127.0.0.1:5000)", "bindAdapter(127.0.0.1:5001)",
                                               "disconnectAdapterManager(2)"}));
  EXPECT_EQ(log.count("WARN corvalinthus.ManagerContainer - Dropping data packet for external connection  w/ "
                      "sourceId: 5 due to broken connection."),
            1);
  EXPECT_EQ(log.count("WARN corvalinthus.ManagerContainer - Dropping read request for external connection  w/ "
                      "sourceId: 5 due to broken connection."),
            1);
  // The connection callbacks of the container's pool reach the node.
  char data[] = "xy";
  char error[] = "broken";
  // These container callbacks forward their data to the node's adapter calls.
  container->onConnect(nullptr, 8, 0);
  container->onReadDataAdapter(data, 2, nullptr);
  container->onReadWriteError(error, nullptr);
  EXPECT_EQ(calls(), (std::vector<std::string>{"onConnectAdapterManager(8)", "onReadDataAdapterManager(xy)",
                                               "onReadWriteErrorAdapterManager(broken)"}));
}

TEST_F(ManagerContainerTest, AManagerCallbackThatThrowsIsLoggedAndTheNextOneStillRuns) {
  create("EchoManagerThrowing");
  container->start();
  calls();
  corvtest::CapturedLog log(kLogger);

  // The throwing sample still echoes the timer before it throws. Only lines[0] is checked among
  // the lines recorded here.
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

  std::vector<std::string> lines = calls();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], echo("timer"));
  const char* callbacks[] = {"onTimer", "onNodeJoin", "onNodeLeave", "onCustomProbe", "onPerformanceProbe"};
  // One ERROR per callback, in call order. The text after "fails after: " differs from call to
  // call, so only the prefix is compared.
  std::vector<std::string> errors = log.startingWith("ERROR corvalinthus.ManagerContainer - Manager callback ");
  ASSERT_EQ(errors.size(), 5u);
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].rfind(std::string("ERROR corvalinthus.ManagerContainer - Manager callback ") +
                                  callbacks[i] + " failed: echo manager fails after: ",
                              0),
              0u)
        << errors[i];
  }

  // An outcome the manager throws on is logged where the transaction is
  // processed; the next one still arrives.
  corvtest::CapturedLog transactions("corvalinthus.utils.Transaction");
  char a[] = "a", b[] = "b";
  // The manager throws on each of the two completions. Each throw is logged once by the
  // transaction code, and b's completion still reaches the node as the fourth line.
  requests.failing = {"registerOperatorZookeeper"};  // no deployment follows
  delete container->getCloudControl()->createOperator(a);
  delete container->getCloudControl()->createOperator(b);
  lines = calls();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], echo("completed 2 b|||0|0|0|0|Create operator b\nfailed registerOperatorZookeeper"));
  EXPECT_EQ(transactions.startingWith("ERROR corvalinthus.utils.Transaction - Exception while processing a completed "
                                      "transaction: echo manager fails after: completed 2 ")
                .size(),
            2u);
}

TEST_F(ManagerContainerTest, AnInitThatThrowsFailsTheStart) {
  // This parameter text makes the throwing sample fail in init. start() wraps the failure in the
  // container's own message, and the library is still unloaded when the container is destroyed.
  configure("EchoManagerThrowing", {{"managerParameters", storedParameters("fail init")}});
  build();
  EXPECT_EQ(corvtest::failureOf([&] { container->start(); }),
            "Error while initialising manager: echo manager fails in init");
  // The state is not restored into a manager whose init failed.
  EXPECT_EQ(calls(), (std::vector<std::string>{echo("init nodeA 3 fail init")}));
  container.reset();
  EXPECT_FALSE(corvtest::isLoaded(exampleLibrary("EchoManagerThrowing")));
}

}  // namespace
