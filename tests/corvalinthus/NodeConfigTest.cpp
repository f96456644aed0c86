// The node-level configuration read at start-up: which file is read, and
// how the command line overrides it.
#include "corvalinthus/Node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/io/IOException.h"
#include "support/Environment.h"

namespace {

namespace po = boost::program_options;

// Declares only the options that readNodeConfig reads. args holds no program name, because
// command_line_parser takes the option list itself; an unknown option makes run() throw.
po::variables_map parseOptions(std::vector<std::string> args) {
  po::options_description description;
  description.add_options()("configFile", po::value<std::string>())("zookeeperHostsList", po::value<std::string>())(
      "zookeeperNamespace", po::value<std::string>());
  po::variables_map options;
  po::store(po::command_line_parser(args).options(description).run(), options);
  po::notify(options);
  return options;
}

// Runs in a scratch working directory, where "node.properties" is looked for.
class NodeConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // getcwd with a null buffer allocates one, which is freed once it has been copied into
    // previous.
    char* cwd = getcwd(nullptr, 0);
    previous = cwd;
    free(cwd);
    // Each test runs in its own temporary directory, and TearDown returns to the previous one.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(previous.c_str()), 0); }

  corvtest::TempDir dir{"nodeconfig"};
  std::string previous;
};

// One scenario: the file contents to write, the command line, and the expected hosts, namespace
// and timeout.
struct Case {
  const char* name;
  const char* nodeProperties;   // written as node.properties when not null
  const char* otherProperties;  // written as other.properties when not null
  std::vector<std::string> args;
  std::string hosts;
  std::string ns;
  const char* timeout;  // zookeeperTimeout expected from a file, or null
};

TEST_F(NodeConfigTest, FileThenCommandLineThenDefaults) {
  // The rows show the precedence. node.properties is read unless --configFile names another file,
  // which then replaces it entirely, so h1:1 is ignored. An option overrides the file only for its
  // own key. Missing hosts and namespace get defaults, while zookeeperTimeout gets none.
  const std::vector<Case> cases = {
      {"NoFileNoOptions", nullptr, nullptr, {}, "localhost:2181", "/corvalinthus", nullptr},
      {"NodeProperties", "zookeeperHostsList=h1:1\nzookeeperNamespace=/f\nzookeeperTimeout=5\n", nullptr, {},
       "h1:1", "/f", "5"},
      {"NamespaceOptionAlone", "zookeeperHostsList=h1:1\nzookeeperNamespace=/f\n", nullptr,
       {"--zookeeperNamespace", "/other"}, "h1:1", "/other", nullptr},
      {"HostsOptionWithoutFile", nullptr, nullptr, {"--zookeeperHostsList", "h2:2"}, "h2:2", "/corvalinthus",
       nullptr},
      {"ConfigFileInsteadOfNodeProperties", "zookeeperHostsList=h1:1\n", "zookeeperTimeout=7\n",
       {"--configFile", "other.properties"}, "localhost:2181", "/corvalinthus", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the files of the previous row; unlink failing on a file that is absent is ignored.
    unlink("node.properties");
    unlink("other.properties");
    if (c.nodeProperties != nullptr) dir.writeFile("node.properties", c.nodeProperties);
    if (c.otherProperties != nullptr) dir.writeFile("other.properties", c.otherProperties);
    // readNodeConfig returns a Config that the caller owns.
    std::unique_ptr<core::util::Config> config(corvalinthus::Node::readNodeConfig(parseOptions(c.args)));
    EXPECT_STREQ(config->getValue("zookeeperHostsList")->getBytes(), c.hosts.c_str());
    EXPECT_STREQ(config->getValue("zookeeperNamespace")->getBytes(), c.ns.c_str());
    if (c.timeout != nullptr) {
      ASSERT_TRUE(config->exists("zookeeperTimeout"));
      EXPECT_STREQ(config->getValue("zookeeperTimeout")->getBytes(), c.timeout);
    } else {
      EXPECT_FALSE(config->exists("zookeeperTimeout"));
    }
  }
}

TEST_F(NodeConfigTest, NamedFileThatCannotBeOpenedIsAnError) {
  dir.writeFile("node.properties", "zookeeperHostsList=h1:1\n");
  try {
    // The named file is missing, so reading fails even though node.properties exists.
    delete corvalinthus::Node::readNodeConfig(parseOptions({"--configFile", "missing.properties"}));
    FAIL() << "no exception";
  } catch (core::io::IOException* e) {
    EXPECT_EQ(e->getMessage(), "Could not open config file: missing.properties");
    delete e;
  }
}

}  // namespace
