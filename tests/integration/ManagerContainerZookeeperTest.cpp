// The manager container restoring the manager's saved user state from the
// test ZooKeeper server: the blocks saved last reach deserializeState right
// after init, in save order and byte for byte, and nothing saved gives an
// empty list. The sample manager adds every saved 8-byte count to its line
// counter, which shows in the slice uid of its next request.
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
#include "support/RecordingCloudControl.h"

namespace {

using core::lang::String;
using core::util::Config;
using corvalinthus::Buffer;

// count as the sample manager stores it: 8 little-endian bytes.
std::string countBlock(uint64_t count) {
  std::string block(8, '\0');
  for (int i = 0; i < 8; ++i) block[i] = static_cast<char>(count >> (8 * i));
  return block;
}

class ManagerContainerZookeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvtest::examplesBuilt()) GTEST_SKIP() << "sample plug-ins not built";
    std::string address = corvtest::zookeeperAddress();
    ASSERT_FALSE(address.empty()) << "test ZooKeeper server address not available";
    setenv("LOGFILEZOOKEEPER", (temp.path() + "/zookeeper-library.log").c_str(), 1);
    corvalinthus::Directory::init();
    Config zookeeper;
    zookeeper.setValue("zookeeperHostsList", new String(address));
    zookeeper.setValue("zookeeperNamespace", new String(corvtest::uniqueNamespace("mgrc")));
    zookeeper.setValue("zookeeperRetryTimeout", new String("1"));
    client.reset(new corvalinthus::ZookeeperClient(nullptr, &nodeName, &zookeeper));
  }

  void TearDown() override {
    client.reset();
    if (corvalinthus::Directory::getInstance() != nullptr) corvalinthus::Directory::release();
  }

  void save(std::vector<std::string> blocks) {
    std::list<Buffer*> views;
    for (std::string& block : blocks) views.push_back(new Buffer(&block[0], static_cast<int>(block.size())));
    client->checkpointManagerUserState(&views);
    for (Buffer* view : views) delete view;
  }

  // Starts a container over the sample manager; returns the recorded calls
  // of init, deserializeState and one created operator's outcome.
  std::vector<std::string> startAndCreate() {
    Config config;
    config.setValue("managerLibrary", new String(corvtest::exampleLibrary("EchoManager")));
    corvalinthus::ManagerContainer container(&config, &nodeName, 2, &recorder, client.get());
    container.start();
    corvtest::Record* created = new corvtest::Record(corvalinthus::CreateOperator_SUCCESS);
    created->payload1 = "op";
    container.onActionCompleted(created);
    return recorder.take();
  }

  static std::string echo(const std::string& line) { return "updateNodeParameter(nodeM, echo, " + line + ")"; }

  corvtest::TempDir temp{"mgrczk"};
  String nodeName{std::string("nodeM")};
  corvtest::RecordingCloudControl recorder;
  std::unique_ptr<corvalinthus::ZookeeperClient> client;
};

TEST_F(ManagerContainerZookeeperTest, SavedUserStateReachesTheManagerRightAfterInit) {
  // Two counts and a block of another size, which the sample ignores.
  save({countBlock(5), std::string("\0\xff\n", 3), countBlock(1000)});
  EXPECT_EQ(startAndCreate(), (std::vector<std::string>{echo("init nodeM 2 "), echo("restored 3"),
                                                        echo("completed 1 op|||0|0|0|0|"),
                                                        // lines 1 to 3, plus 5 and 1000 restored
                                                        "deployOperatorSlice(nodeM, op, 0, 1008)"}));
}

TEST_F(ManagerContainerZookeeperTest, NothingSavedGivesAnEmptyList) {
  EXPECT_EQ(startAndCreate(), (std::vector<std::string>{echo("init nodeM 2 "), echo("restored 0"),
                                                        echo("completed 1 op|||0|0|0|0|"),
                                                        "deployOperatorSlice(nodeM, op, 0, 3)"}));
}

}  // namespace
