// The manager container restoring the manager's saved user state from the
// test ZooKeeper server: the blocks saved last reach deserializeState right
// after init, in save order and byte for byte, and nothing saved gives an
// empty list. The sample manager adds every saved 8-byte count to its line
// counter, which shows in the slice uid of its next request. The node is a
// recording one whose user-state read goes to the coordination client.
#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/lang/String.h"
#include "core/util/Config.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/ManagerContainer.h"
#include "corvalinthus/ZookeeperClient.h"
#include "support/Environment.h"
#include "support/PluginLibraries.h"
#include "corvalinthus/interface/CloudControlImpl.h"
#include "support/RecordingControlRequests.h"

namespace {

using core::lang::String;
using core::util::Config;
using corvalinthus::Buffer;

const char kCreated[] = "completed 1 op|||0|0|0|0|Create operator op\nok registerOperatorZookeeper";

// count as the sample manager stores it: 8 little-endian bytes.
std::string countBlock(uint64_t count) {
  std::string block(8, '\0');
  for (int i = 0; i < 8; ++i) block[i] = static_cast<char>(count >> (8 * i));
  return block;
}

// Reads the saved user state from the coordination service.
class ZookeeperBackedRequests : public corvtest::RecordingControlRequests {
 public:
  void recoverManagerUserStateZookeeper(std::list<Buffer*>* buffers) override {
    client->recoverManagerUserState(buffers);
  }
  corvalinthus::ZookeeperClient* client = nullptr;
};

class ManagerContainerZookeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    std::string address = corvtest::zookeeperAddress();
    ASSERT_FALSE(address.empty()) << "test ZooKeeper server address not available";
    setenv("LOGFILEZOOKEEPER", (temp.path() + "/zookeeper-library.log").c_str(), 1);
    corvalinthus::Directory::init();
    char nodeM[] = "nodeM";
    corvalinthus::Directory::getInstance()->registerNode(nodeM, 2);
    Config zookeeper;
    zookeeper.setValue("zookeeperHostsList", new String(address));
    zookeeper.setValue("zookeeperNamespace", new String(corvtest::uniqueNamespace("mgrc")));
    zookeeper.setValue("zookeeperRetryTimeout", new String("1"));
    client.reset(new corvalinthus::ZookeeperClient(nullptr, &nodeName, &zookeeper));
    requests.client = client.get();
  }

  void TearDown() override {
    requests.deliver = nullptr;
    client.reset();
    if (corvalinthus::Directory::getInstance() != nullptr) corvalinthus::Directory::release();
  }

  void save(std::vector<std::string> blocks) {
    std::list<Buffer*> views;
    for (std::string& block : blocks) views.push_back(new Buffer(&block[0], static_cast<int>(block.size())));
    client->checkpointManagerUserState(&views);
    for (Buffer* view : views) delete view;
  }

  // Starts a container over the sample manager; returns the echoed lines of
  // init, deserializeState and one created operator's outcome, and the
  // slice the manager then deploys.
  std::vector<std::string> startAndCreate() {
    Config config;
    config.setValue("managerLibrary", new String(corvtest::exampleLibrary("EchoManager")));
    boost::asio::io_service ioService;
    corvalinthus::ManagerContainer container(&ioService, &requests, &config, &nodeName, 2);
    requests.deliver = [&](bool success, int token, char* payload) {
      container.onActionCompleted(success, token, payload);
    };
    container.start();
    char op[] = "op";
    delete container.getCloudControl()->createOperator(op);
    requests.drain();
    requests.deliver = nullptr;
    container.getCloudControl()->mute();
    std::vector<std::string> out;
    for (const std::string& line : requests.take()) {
      if (line.rfind("updateParameterRPC", 0) == 0 || line.rfind("registerSliceZookeeper", 0) == 0) {
        out.push_back(line);
      }
    }
    out.resize(4);
    return out;
  }

  static std::string echo(const std::string& line) { return "updateParameterRPC(2/-1/-1/-1, echo=" + line + ")"; }

  corvtest::TempDir temp{"mgrczk"};
  String nodeName{std::string("nodeM")};
  ZookeeperBackedRequests requests;
  std::unique_ptr<corvalinthus::ZookeeperClient> client;
};

TEST_F(ManagerContainerZookeeperTest, SavedUserStateReachesTheManagerRightAfterInit) {
  // Two counts and a block of another size, which the sample ignores.
  save({countBlock(5), std::string("\0\xff\n", 3), countBlock(1000)});
  EXPECT_EQ(startAndCreate(), (std::vector<std::string>{echo("init nodeM 2 "), echo("restored 3"),
                                                        echo(kCreated),
                                                        // lines 1 to 3, plus 5 and 1000 restored
                                                        "registerSliceZookeeper(2/100/0/1008)"}));
}

TEST_F(ManagerContainerZookeeperTest, NothingSavedGivesAnEmptyList) {
  EXPECT_EQ(startAndCreate(), (std::vector<std::string>{echo("init nodeM 2 "), echo("restored 0"),
                                                        echo(kCreated), "registerSliceZookeeper(2/100/0/3)"}));
}

}  // namespace
