// The completion queue of a node in this process that hosts the (echoing
// sample) manager: every completion is handed on to the manager container
// (which traces its token) from the I/O pool, never on the thread that reported it, one at a time in the
// order the records were queued, and none is left behind when several
// threads queue at once. Requests the node addresses to itself run their
// handler on the caller's thread; their answers come later, the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/lang/RuntimeException.h"
#include "core/util/Config.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/utils/ActionCompletedRecord.h"
#include "e2e/NodeHarness.h"
#include "support/InProcessNode.h"
#include "support/PluginLibraries.h"

namespace corvtest {
namespace {

const char kDelivered[] = "Received completion notification for TxToken: ";

class NodeCompletionTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    prepareNodeProcess(dir.path());
    logFile = dir.path() + "/node.log";
    logCapture.reset(new NodeLogCapture(logFile));
    containerCapture.reset(new NodeLogCapture(logFile, "corvalinthus.ManagerContainer", log4cxx::Level::getTrace()));
    node.reset(new corvalinthus::Node(managerNodeOptions("completer", uniqueNamespace("done"), freeLoopbackPort())));
  }

  void TearDown() override {
    if (node) {
      if (!started) node->start();
      node->shutDownNode();
      node->join();
      node.reset();
    }
    logCapture.reset();
    containerCapture.reset();
  }

  // Tokens of the delivered completions, in log order.
  std::vector<int> deliveredTokens() {
    std::vector<int> tokens;
    std::string log = readFile(logFile);
    for (size_t at = log.find(kDelivered); at != std::string::npos; at = log.find(kDelivered, at + 1)) {
      tokens.push_back(std::stoi(log.substr(at + sizeof(kDelivered) - 1)));
    }
    return tokens;
  }

  bool waitForDelivered(size_t count) {
    for (int i = 0; i < 600 && deliveredTokens().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return deliveredTokens().size() == count;
  }

  TempDir dir{"node-completion"};
  std::string logFile;
  std::unique_ptr<NodeLogCapture> logCapture;
  std::unique_ptr<NodeLogCapture> containerCapture;
  std::unique_ptr<corvalinthus::Node> node;
  bool started = false;
};

TEST_F(NodeCompletionTest, ACompletionIsHandedOnByTheIOPoolNotByItsReporter) {
  // The pools are not running yet: reporting returns with nothing handed on.
  ActionCompletedMessage completion;
  completion.set_result(ActionCompletedMessage_Result_SUCCESS);
  completion.set_transactiontoken(5);
  completion.set_payload("");
  node->actionCompleted(&completion);
  char text[] = "through the node's own builder path";
  node->actionCompletedRPC(ActionCompletedMessage_Result_FAILED, 6, text);
  EXPECT_TRUE(deliveredTokens().empty()) << readFile(logFile);

  node->start();
  started = true;
  ASSERT_TRUE(waitForDelivered(2)) << readFile(logFile);
  EXPECT_EQ(deliveredTokens(), (std::vector<int>{5, 6}));
}

TEST_F(NodeCompletionTest, RecordsQueuedByTwoThreadsAreAllHandedOnInQueueOrder) {
  node->start();
  started = true;
  const int perThread = 300;
  std::vector<std::thread> reporters;
  for (int t = 0; t < 2; ++t) {
    reporters.emplace_back([this, t] {
      for (int i = 0; i < perThread; ++i) {
        char payload[] = "";
        node->processingActionCompletedRecord(new corvalinthus::utils::ActionCompletedRecord(true, 2 * i + t, payload));
      }
    });
  }
  for (std::thread& reporter : reporters) reporter.join();
  ASSERT_TRUE(waitForDelivered(2 * perThread)) << deliveredTokens().size();

  std::vector<int> tokens = deliveredTokens();
  std::set<int> distinct(tokens.begin(), tokens.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(2 * perThread));
  // Each thread's records come out in the order it queued them.
  int last[2] = {-1, -1};
  for (int token : tokens) {
    int& previous = last[token % 2];
    EXPECT_GT(token, previous);
    previous = token;
  }
}

TEST_F(NodeCompletionTest, RequestsToTheOwnNodeRunOnTheCallersThreadAndAreAnsweredLater) {
  if (!examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
  node->start();
  started = true;
  std::string text = "libraryPath=" + exampleLibrary("TracedOperator") + "\n";
  core::util::Config record(&text[0], nullptr);
  node->registerOperatorZookeeper("local", &record, 1);
  int operatorId = corvalinthus::Directory::getInstance()->getOperatorId(const_cast<char*>("local"));
  ASSERT_TRUE(waitForDelivered(1));
  const int self = node->getNodeId();

  node->deployOperatorSliceRPC(self, operatorId, 0, 4, 2);
  // The handler has run when the builder returns.
  EXPECT_NE(readFile(logFile).find("Deployed operator slice local - sliceId: 0 - sliceUId: 4 - TxToken: 2"),
            std::string::npos)
      << readFile(logFile);
  node->launchOperatorSliceRPC(self, operatorId, 0, 4, corvalinthus::CloudControl::CONSUME, 3);
  EXPECT_NE(readFile(logFile).find("Launching operator local - sliceId: 0 - sliceUId: 4"), std::string::npos);
  // Receiving and sending are wiring: no request carries them.
  for (auto mode : {corvalinthus::CloudControl::RECEIVE, corvalinthus::CloudControl::SEND}) {
    bool refused = false;
    try {
      node->launchOperatorSliceRPC(self, operatorId, 0, 4, mode, 9);
    } catch (core::lang::RuntimeException* e) {
      refused = true;
      delete e;
    }
    EXPECT_TRUE(refused) << mode;
  }
  node->removeOperatorSliceRPC(self, operatorId, 0, 4, 4);
  EXPECT_NE(readFile(logFile).find("Removed operator local - TxToken: 4"), std::string::npos);
  ASSERT_TRUE(waitForDelivered(4)) << readFile(logFile);
  EXPECT_EQ(deliveredTokens(), (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace corvtest
