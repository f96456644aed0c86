// The coordination client against the test ZooKeeper server: folder tree,
// ids, configuration records, ephemeral records, the deployment tree, the
// manager's saved state, the manager watch and name checks. Every test uses
// its own namespace and inspects the records through a session of its own.
#include <gtest/gtest.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <boost/program_options/variables_map.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/System.h"
#include "core/lang/RuntimeException.h"
#include "core/lang/String.h"
#include "core/util/Config.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/CoordinationException.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/ZookeeperClient.h"
#include "corvalinthus/utils/ManagerState.h"
#include "corvalinthus/utils/OperatorRecord.h"
#include "corvalinthus/utils/SliceUIdRecord.h"
#include "e2e/PrivateZookeeper.h"
#include "support/Environment.h"
#include "support/ZookeeperInspector.h"

#if defined(__SANITIZE_THREAD__)
// The client library formats its DEBUG lines into static buffers from
// several threads at once; only its own libc calls are ignored, never code
// that it calls back.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libzookeeper_mt.so\n"; }
#endif

namespace {

using core::lang::RuntimeException;
using core::lang::String;
using core::util::Config;
using corvalinthus::Buffer;
using corvalinthus::Directory;
using corvalinthus::ZookeeperClient;

using Inspector = corvtest::ZookeeperInspector;

// Reads a whole file as text; a file that cannot be opened yields "".
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts non-overlapping matches: after each hit the search resumes past it, so "aa" in "aaaa"
// counts 2.
size_t countOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Copies the client's INFO lines and above into a file for the test to read.
class ClientLog {
 public:
  // Routes only this logger's messages, at INFO and above, into a file of bare message lines. The
  // file is truncated on open because append is false. Turning additivity off keeps these lines
  // out of the parent loggers' appenders.
  explicit ClientLog(const std::string& file) : file(file) {
    logger = log4cxx::Logger::getLogger("corvalinthus.ZookeeperClient");
    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%m%n"));
    appender = std::make_shared<log4cxx::FileAppender>(layout, file, false);
    logger->addAppender(appender);
    logger->setLevel(log4cxx::Level::getInfo());
    logger->setAdditivity(false);
  }
  // Undoes the constructor. A null level makes the logger inherit its level again.
  ~ClientLog() {
    logger->removeAppender(appender);
    logger->setAdditivity(true);
    logger->setLevel(nullptr);
  }
  std::string text() const { return readFile(file); }

 private:
  std::string file;
  log4cxx::LoggerPtr logger;
  log4cxx::AppenderPtr appender;
};

class ZookeeperClientTest : public ::testing::Test {
 protected:
  // Each test gets a unique namespace, a fresh Directory and its own inspector session.
  // LOGFILEZOOKEEPER is set before any client exists, so the library's log goes to a file the test
  // can read.
  void SetUp() override {
    address = corvtest::zookeeperAddress();
    ASSERT_FALSE(address.empty()) << "test ZooKeeper server address not available";
    ns = corvtest::uniqueNamespace("zkc");
    libraryLog = temp.path() + "/zookeeper-library.log";
    setenv("LOGFILEZOOKEEPER", libraryLog.c_str(), 1);
    Directory::init();
    inspector.reset(new Inspector(address));
    ASSERT_TRUE(inspector->ok());
  }

  // Clients are destroyed first, which closes their sessions, and only then are the inspector and
  // the Directory released.
  void TearDown() override {
    clients.clear();
    inspector.reset();
    Directory::release();
  }

  // A client for node name in this test's namespace; deleted by TearDown
  // unless the test deletes it first with closeClient.
  // hosts: another server than the test server ("host:port"), with
  // session time-out sessionMillis.
  ZookeeperClient* client(const std::string& name, const std::string& hosts = "", int sessionMillis = 0) {
    // A throwaway Config carrying the server list, the namespace, a retry time-out of "1" and an
    // optional session time-out in milliseconds.
    Config config;
    config.setValue("zookeeperHostsList", new String(hosts.empty() ? address : hosts));
    config.setValue("zookeeperNamespace", new String(ns));
    config.setValue("zookeeperRetryTimeout", new String("1"));
    if (sessionMillis > 0) config.setValue("zookeeperTimeout", new String(std::to_string(sessionMillis)));
    // The client receives a pointer to its name. names is declared before clients, so every name
    // outlives its client, and std::list keeps the element addresses stable.
    names.emplace_back(new String(name));
    clients.emplace_back(new ZookeeperClient(nullptr, names.back().get(), &config));
    return clients.back().get();
  }

  // The manager's client with operator A registered, and node nodeX (id 5)
  // whose deployment level anyone may create below but nobody may read.
  ZookeeperClient* managerWithUnreadableLevel() {
    // Operator "A" gets id 0 in the freshly initialized Directory.
    ZookeeperClient* c = client("manager");
    Directory::getInstance()->registerNode(const_cast<char*>("nodeX"), 5);
    std::unique_ptr<Config> op(configOf({}));
    c->registerOperator("A", op.get(), 1);
    // The ACL grants anyone create and delete on the level but not read, so a client that reads
    // the level gets ZNOAUTH.
    struct ACL createOnly[] = {{ZOO_PERM_CREATE | ZOO_PERM_DELETE, ZOO_ANYONE_ID_UNSAFE}};
    struct ACL_vector acl = {1, createOnly};
    EXPECT_EQ(inspector->create(p("deployment/nodeX"), "Corvalinthus\n", &acl), ZOK);
    return c;
  }

  void closeClient(ZookeeperClient* c) {
    // Erasing the unique_ptr destroys the client, which closes its session before the test goes
    // on.
    clients.erase(std::find_if(clients.begin(), clients.end(), [c](auto& p) { return p.get() == c; }));
  }

  // Absolute path of a record inside this test's namespace.
  std::string p(const std::string& relative) { return ns + "/" + relative; }

  // The message of the RuntimeException* that f throws ("" when none).
  template <typename F>
  static std::string failureOf(F f) {
    // Only RuntimeException* is caught and deleted. Any other exception escapes to the test and
    // fails it.
    try {
      f();
    } catch (RuntimeException* e) {
      std::string message = e->getMessage();
      delete e;
      return message;
    }
    return "";
  }

  // The caller owns the returned Config; the tests hold it in a unique_ptr.
  static Config* configOf(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Config* c = new Config();
    for (auto& e : entries) c->setValue(e.first, new String(e.second));
    return c;
  }

  corvtest::TempDir temp{"zkclient"};
  std::string address;
  std::string ns;
  std::string libraryLog;
  std::unique_ptr<Inspector> inspector;
  std::list<std::unique_ptr<String>> names;
  std::list<std::unique_ptr<ZookeeperClient>> clients;
};

// Listed in the order the client logs their creation, each parent before its children. Together
// with the namespace itself that makes 11 created paths.
const char* const kFolders[] = {"nodes",
                                "operators",
                                "wiring",
                                "deployment",
                                "running-nodes",
                                "running-nodes/nodeNames",
                                "running-nodes/nodeIds",
                                "manager",
                                "manager/userstate",
                                "manager/operatorIds"};

TEST_F(ZookeeperClientTest, FreshNamespaceGetsFixedFoldersOnce) {
  ClientLog log(temp.path() + "/client.log");
  client("first");
  // The expected log is the exact INFO text of a first client in an empty namespace: the
  // connection line, then every created path in order.
  std::string expected = "Initialized connection w/ zookeeper hosts: " + address + "\n";
  expected += "Created zookeeper path: " + ns + "\n";
  for (const char* folder : kFolders) expected += "Created zookeeper path: " + p(folder) + "\n";
  EXPECT_EQ(log.text(), expected);
  for (const char* folder : kFolders) {
    bool hasData = true;
    // A folder carries no data, so get reports hasData as false.
    inspector->get(p(folder), &hasData);
    EXPECT_FALSE(hasData) << folder << " should be a folder without data";
  }

  // A second client finds every folder already present and creates nothing, so the count stays at
  // 11.
  client("second");
  EXPECT_EQ(countOccurrences(log.text(), "Created zookeeper path: "), 11u);
  // The library's log went to the file named by LOGFILEZOOKEEPER.
  EXPECT_NE(readFile(libraryLog).find("Initiating client connection"), std::string::npos);
}

TEST_F(ZookeeperClientTest, LibraryLogDefaultsToTheNodesFileInTheWorkingDirectory) {
  std::string previous = std::filesystem::current_path().string();
  // Changes to the temporary directory and removes LOGFILEZOOKEEPER while one client is created
  // and closed. The working directory is restored before the assertion.
  std::filesystem::current_path(temp.path());
  unsetenv("LOGFILEZOOKEEPER");
  closeClient(client("logging"));
  std::filesystem::current_path(previous);
  // Without the variable, the library log file is named after the node ("logging") and sits in the
  // working directory.
  EXPECT_NE(readFile(temp.path() + "/zookeeper-logging.log").find("Initiating client connection"),
            std::string::npos);
}

TEST_F(ZookeeperClientTest, NodeIdsAreSequentialDecimalAndNeverReused) {
  ZookeeperClient* a = client("nodeA");
  a->registerNodeZookeeper();
  ZookeeperClient* b = client("nodeB");
  b->registerNodeZookeeper();
  EXPECT_EQ(a->getNodeId("nodeA"), 0);
  EXPECT_EQ(b->getNodeId("nodeB"), 1);
  // The id record holds the ten-digit, zero-padded sequence text. Its decimal value is the node
  // id.
  EXPECT_EQ(inspector->get(p("running-nodes/nodeNames/nodeA")), "0000000000");
  EXPECT_EQ(inspector->get(p("running-nodes/nodeNames/nodeB")), "0000000001");
  EXPECT_EQ(inspector->children(p("running-nodes/nodeIds")), (std::vector<std::string>{"0000000000", "0000000001"}));
  std::vector<int> ids = b->getNodeIdList();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{0, 1}));

  // A restarted node gets a new, higher id.
  closeClient(a);
  ZookeeperClient* again = client("nodeA");
  again->registerNodeZookeeper();
  // Sequence numbers only grow, so the restarted nodeA gets 2 instead of reusing 0.
  EXPECT_EQ(again->getNodeId("nodeA"), 2);

  // Ten-digit texts are decimal, whatever their leading zeros.
  struct {
    const char* text;
    int id;
  } cases[] = {{"0000000010", 10}, {"0000000009", 9}, {"0000000123", 123}, {"2147483647", 2147483647}};
  for (auto& c : cases) {
    std::string name = std::string("n") + c.text;
    ASSERT_EQ(inspector->create(p("running-nodes/nodeNames/" + name), c.text), ZOK);
    EXPECT_EQ(again->getNodeId(name), c.id) << c.text;
  }
  // Trailing letters, empty text, a sign and a value one past the int range must all be refused.
  for (const char* bad : {"12abc", "", "-1", "2147483648"}) {
    // The length prefix keeps every generated name distinct and non-empty, for example "" becomes
    // "bad0" and "-1" becomes "bad2-1".
    std::string name = std::string("bad") + std::to_string(strlen(bad)) + bad;
    ASSERT_EQ(inspector->create(p("running-nodes/nodeNames/" + name), bad), ZOK);
    EXPECT_NE(failureOf([&] { again->getNodeId(name); }), "") << '"' << bad << '"';
  }
  EXPECT_EQ(failureOf([&] { again->getNodeId("notRunning"); }),
            "Error while retrieving nodeId for nodeName: " + p("running-nodes/nodeNames/notRunning") + " - no node");
}

TEST_F(ZookeeperClientTest, OperatorIdsAreSequentialAndExistingNamesAreNotRegisteredAgain) {
  ZookeeperClient* c = client("manager");
  std::unique_ptr<Config> first(configOf({{"slices", "2"}}));
  std::unique_ptr<Config> second(configOf({}));
  c->registerOperator("opA", first.get(), 1);
  c->registerOperator("opB", second.get(), 2);
  EXPECT_EQ(Directory::getInstance()->getOperatorName(0), "opA");
  EXPECT_EQ(Directory::getInstance()->getOperatorName(1), "opB");
  // A record is the operatorId line followed by the given settings, written as one key=value line
  // per key in key order.
  EXPECT_EQ(inspector->get(p("operators/opA")), "operatorId=0\nslices=2\n");
  EXPECT_EQ(inspector->get(p("operators/opB")), "operatorId=1\n");
  for (const char* folder : {"wiring/opA", "wiring/opA/downstream", "wiring/opA/upstream"}) {
    EXPECT_TRUE(inspector->exists(p(folder))) << folder;
  }
  std::unique_ptr<Config> read(c->getOperatorConfig(1));
  EXPECT_EQ(read->getValueAsInt("operatorId", -1), 1);

  std::unique_ptr<Config> again(configOf({{"slices", "9"}}));
  // Registering an existing name again takes no new id and leaves the record's text as it was.
  c->registerOperator("opA", again.get(), 3);
  EXPECT_EQ(inspector->children(p("manager/operatorIds")), (std::vector<std::string>{"0000000000", "0000000001"}));
  EXPECT_EQ(inspector->get(p("operators/opA")), "operatorId=0\nslices=2\n");

  // A new manager learns the names and ids from the operator records.
  Directory::release();
  // A fresh Directory knows no operators until recoverOperators reads them back from the records.
  Directory::init();
  c->recoverOperators();
  EXPECT_EQ(Directory::getInstance()->getOperatorId(const_cast<char*>("opA")), 0);
  EXPECT_EQ(Directory::getInstance()->getOperatorId(const_cast<char*>("opB")), 1);

  // Wiring is written on both sides: a downstream entry under the source operator and an upstream
  // entry under the target.
  c->registerOperatorWiring(0, 1);
  EXPECT_TRUE(inspector->exists(p("wiring/opA/downstream/opB")));
  EXPECT_TRUE(inspector->exists(p("wiring/opB/upstream/opA")));
  c->unregisterOperatorWiring(0, 1);
  // Unregistering operator 1 removes its record, its wiring folder and its id entry. After the
  // wiring was removed first, opA's downstream folder is empty.
  c->unregisterOperator(1, 4);
  EXPECT_FALSE(inspector->exists(p("operators/opB")));
  EXPECT_FALSE(inspector->exists(p("wiring/opB")));
  EXPECT_EQ(inspector->children(p("manager/operatorIds")), (std::vector<std::string>{"0000000000"}));
  EXPECT_EQ(inspector->children(p("wiring/opA/downstream")), (std::vector<std::string>{}));
}

TEST_F(ZookeeperClientTest, MergeKeepsUnlistedKeys) {
  ZookeeperClient* c = client("nodeM");
  std::unique_ptr<Config> initial(configOf({{"host", "10.0.0.1"}, {"port", "1000"}, {"extra", "kept"}}));
  c->setNodeConfig("nodeM", initial.get());
  std::unique_ptr<Config> update(configOf({{"port", "2000"}}));
  c->setNodeConfig("nodeM", update.get());
  // Merging overwrites port, keeps host and extra, and writes all keys back in key order.
  EXPECT_EQ(inspector->get(p("nodes/nodeM")), "extra=kept\nhost=10.0.0.1\nport=2000\n");
  // The caller keeps its table unchanged.
  EXPECT_FALSE(update->exists("host"));

  // A restarted node with only port given merges only port.
  namespace po = boost::program_options;
  po::variables_map options;
  // The second argument of variable_value is the defaulted flag. false marks the option as given
  // on the command line.
  options.insert({"port", po::variable_value(std::string("3000"), false)});
  options.insert({"managerNode", po::variable_value(std::string("nodeM"), false)});
  // Only the given port is merged into the existing record, and the managerNode option sets the
  // manager record to "nodeM".
  c->autoConfigureZookeeper(options);
  std::unique_ptr<Config> record(c->getNodeConfig("nodeM"));
  EXPECT_EQ(std::string(record->getValue("port")->getBytes()), "3000");
  EXPECT_EQ(std::string(record->getValue("host")->getBytes()), "10.0.0.1");
  EXPECT_EQ(std::string(record->getValue("extra")->getBytes()), "kept");
  EXPECT_EQ(inspector->get(p("manager")), "nodeM");

  // A new record gets host and the default port; options without a value on
  // the command line (defaulted) do not count as given.
  ZookeeperClient* fresh = client("nodeF");
  po::variables_map freshOptions;
  freshOptions.insert({"host", po::variable_value(std::string("127.0.0.1"), false)});
  // threads is marked defaulted, so it is left out of the record.
  freshOptions.insert({"threads", po::variable_value(std::string("4"), true)});
  fresh->autoConfigureZookeeper(freshOptions);
  // A record created from scratch gets the given host and the default port 20000.
  EXPECT_EQ(inspector->get(p("nodes/nodeF")), "host=127.0.0.1\nport=20000\n");

  // A record written ahead of the node with settings only: the node adds its
  // own address and the default port, and the settings stay.
  ZookeeperClient* ahead = client("nodeS");
  std::unique_ptr<Config> settings(configOf({{"useHandshake", "false"}}));
  ahead->setNodeConfig("nodeS", settings.get());
  // With no options at all, the node fills in its own address and the default port next to the
  // setting that was already stored.
  ahead->autoConfigureZookeeper(po::variables_map());
  EXPECT_EQ(inspector->get(p("nodes/nodeS")), "host=" + core::System::getIP() + "\nport=20000\nuseHandshake=false\n");
}

TEST_F(ZookeeperClientTest, LargeRecordsAreReadInFull) {
  ZookeeperClient* c = client("nodeL");
  // 300000 bytes with a letter every seventh byte, so a record read short or pieced together
  // wrongly no longer compares equal.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::unique_ptr<Config> config(configOf({{"big", big.c_str()}}));
  c->setNodeConfig("nodeL", config.get());
  std::unique_ptr<Config> read(c->getNodeConfig("nodeL"));
  ASSERT_NE(read->getValue("big"), nullptr);
  EXPECT_EQ(std::string(read->getValue("big")->getBytes()), big);
}

TEST_F(ZookeeperClientTest, EphemeralRecordsVanishWithTheSession) {
  ZookeeperClient* c = client("nodeE");
  std::unique_ptr<Config> config(configOf({{"port", "1"}}));
  c->setNodeConfig("nodeE", config.get());
  c->registerNodeZookeeper();
  std::unique_ptr<Config> op(configOf({}));
  c->registerOperator("opE", op.get(), 1);
  ASSERT_TRUE(inspector->exists(p("nodes/nodeE")));
  ASSERT_TRUE(inspector->exists(p("running-nodes/nodeNames/nodeE")));
  ASSERT_TRUE(inspector->exists(p("operators/opE")));

  // Closing the client ends its session, and with it the session's ephemeral records: the node
  // configuration, the name entry and the id entry.
  closeClient(c);
  EXPECT_FALSE(inspector->exists(p("nodes/nodeE")));
  EXPECT_FALSE(inspector->exists(p("running-nodes/nodeNames/nodeE")));
  EXPECT_EQ(inspector->children(p("running-nodes/nodeIds")), (std::vector<std::string>{}));
  // Operator records, ids and wiring folders are persistent: they outlive
  // the session of the manager's node.
  EXPECT_EQ(inspector->owner(p("operators/opE")), 0);
  EXPECT_EQ(inspector->children(p("manager/operatorIds")), (std::vector<std::string>{"0000000000"}));
  EXPECT_TRUE(inspector->exists(p("wiring/opE/upstream")));
}

TEST_F(ZookeeperClientTest, DeploymentLevelsArePrunedBottomUpAndSiblingsStay) {
  ZookeeperClient* c = client("manager");
  Directory::getInstance()->registerNode(const_cast<char*>("nodeA"), 5);
  Directory::getInstance()->registerNode(const_cast<char*>("nodeB"), 6);
  std::unique_ptr<Config> op(configOf({}));
  c->registerOperator("A", op.get(), 1);

  // Arguments are node id, operator id, slice id and uid. Each registration creates the path
  // deployment/<node>/<operator>/<slice>/<uid>.
  c->registerOperatorSlice(5, 0, 0, 7);
  c->registerOperatorSlice(5, 0, 1, 8);
  c->registerOperatorSlice(6, 0, 0, 9);
  for (const char* level :
       {"deployment/nodeA", "deployment/nodeA/A", "deployment/nodeA/A/0", "deployment/nodeA/A/0/7"}) {
    // Every level of the path, not only the leaf, holds the same marker text.
    EXPECT_EQ(inspector->get(p(level)), "Corvalinthus\n") << level;
  }

  // Removing uid 7 empties slice level 0, so that level is deleted too. Pruning stops at A because
  // it still holds slice 1.
  c->unregisterOperatorSlice(5, 0, 0, 7);
  EXPECT_FALSE(inspector->exists(p("deployment/nodeA/A/0")));
  EXPECT_EQ(inspector->children(p("deployment/nodeA/A")), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(inspector->exists(p("deployment/nodeA/A/1/8")));

  // Removing uid 8 empties slice 1, A and nodeA in turn. nodeB's branch is left untouched.
  c->unregisterOperatorSlice(5, 0, 1, 8);
  EXPECT_EQ(inspector->children(p("deployment")), (std::vector<std::string>{"nodeB"}));
  EXPECT_TRUE(inspector->exists(p("deployment/nodeB/A/0/9")));
}

// A manager state with its four maps, owning everything in them, as the
// control API keeps it.
struct OwnedManagerState : corvalinthus::utils::ManagerState {
  // Allocates the four containers so that recoverManagerSystemState has somewhere to write.
  OwnedManagerState() {
    operatorNames = new std::set<std::string>();
    operatorWireMap = new std::map<int, corvalinthus::utils::OperatorRecord*>();
    operatorIdNodeIdSliceIdSliceUIdSetMap = new OperatorIdNodeIdSliceIdSliceUIdSetMap();
    sliceUIdRecordMap = new std::map<int, corvalinthus::utils::SliceUIdRecord*>();
  }
  // Frees from the inside out: the operator records, then each node's slice map with its uid sets,
  // then the node maps, then the uid records, and finally the four containers.
  ~OwnedManagerState() override {
    for (auto& op : *operatorWireMap) delete op.second;
    for (auto& op : *operatorIdNodeIdSliceIdSliceUIdSetMap) {
      for (auto& node : *op.second) {
        for (auto& slice : *node.second) delete slice.second;
        delete node.second;
      }
      delete op.second;
    }
    for (auto& uid : *sliceUIdRecordMap) delete uid.second;
    delete operatorNames;
    delete operatorWireMap;
    delete operatorIdNodeIdSliceIdSliceUIdSetMap;
    delete sliceUIdRecordMap;
  }
  // Operator -> node -> slice id -> uids, copied out.
  std::map<int, std::map<int, std::map<int, std::set<int>>>> deployment() const {
    // Copies the three-level pointer map into plain values so tests can compare it with
    // operator==.
    std::map<int, std::map<int, std::map<int, std::set<int>>>> copy;
    for (auto& op : *operatorIdNodeIdSliceIdSliceUIdSetMap) {
      for (auto& node : *op.second) {
        for (auto& slice : *node.second) copy[op.first][node.first][slice.first] = *slice.second;
      }
    }
    return copy;
  }
};

TEST_F(ZookeeperClientTest, SystemStateIsRecoveredFromWiringAndDeploymentAndOutdatedDeploymentsGo) {
  ClientLog log(temp.path() + "/client.log");
  ZookeeperClient* c = client("host");
  c->registerNodeZookeeper();
  const int hostId = c->getNodeId("host");
  Directory::getInstance()->registerNode(const_cast<char*>("host"), hostId);
  // Known to the Directory but never registered as running, so its deployment counts as outdated.
  Directory::getInstance()->registerNode(const_cast<char*>("gone"), 4242);  // not running
  std::map<std::string, int> ids;
  for (const char* name : {"opA", "opB", "opC"}) {
    std::unique_ptr<Config> op(configOf({}));
    // Ids are read back from the Directory after each registration; the test does not assume
    // particular values.
    c->registerOperator(name, op.get(), -1);
    ids[name] = Directory::getInstance()->getOperatorId(const_cast<char*>(name));
  }
  const int a = ids["opA"], b = ids["opB"], cc = ids["opC"];
  c->registerOperatorWiring(a, b);
  c->registerOperatorWiring(b, cc);
  c->registerOperatorSlice(hostId, a, 0, 1);
  c->registerOperatorSlice(hostId, a, 0, 2);  // a replica of slice 0
  c->registerOperatorSlice(hostId, b, 1, 3);
  // Slices on node 4242 belong to a node that is not running, so recovery must drop them.
  c->registerOperatorSlice(4242, a, 0, 9);
  c->registerOperatorSlice(4242, cc, 2, 10);

  // A new manager's directory knows neither the operators nor the nodes.
  Directory::release();
  // The new manager's Directory starts empty. It learns names and ids only from the records.
  Directory::init();
  OwnedManagerState state;
  // An earlier record of uid 1 is replaced, an existing operator record
  // filled in.
  (*state.sliceUIdRecordMap)[1] = new corvalinthus::utils::SliceUIdRecord(77, 77, 77);
  corvalinthus::utils::OperatorRecord* existing = new corvalinthus::utils::OperatorRecord();
  (*state.operatorWireMap)[a] = existing;
  // Rebuilds wiring, deployment and uid records from the records. As the assertions check, the
  // operator record already in the map stays the same object, and uid 1's record carries the
  // recovered node, operator and slice.
  c->recoverManagerSystemState(&state);

  EXPECT_EQ(state.operatorWireMap->size(), 3u);
  EXPECT_EQ(state.operatorWireMap->at(a), existing);
  const std::set<int> none;
  struct Wiring {
    int op;
    std::set<int> up, down;
  };
  for (const Wiring& w : {Wiring{a, none, {b}}, Wiring{b, {a}, {cc}}, Wiring{cc, {b}, none}}) {
    SCOPED_TRACE(w.op);
    EXPECT_EQ(*state.operatorWireMap->at(w.op)->getUpstreamOperatorSet(), w.up);
    EXPECT_EQ(*state.operatorWireMap->at(w.op)->getDownstreamOperatorSet(), w.down);
  }

  std::map<int, std::map<int, std::map<int, std::set<int>>>> expected;
  expected[a][hostId][0] = {1, 2};
  expected[b][hostId][1] = {3};
  EXPECT_EQ(state.deployment(), expected);
  // Only uids 1, 2 and 3 of the running node are recovered; 9 and 10 went with node "gone".
  EXPECT_EQ(state.sliceUIdRecordMap->size(), 3u);
  struct Uid {
    int uid, op, sliceId;
  };
  for (const Uid& u : {Uid{1, a, 0}, Uid{2, a, 0}, Uid{3, b, 1}}) {
    SCOPED_TRACE(u.uid);
    const corvalinthus::utils::SliceUIdRecord* record = state.sliceUIdRecordMap->at(u.uid);
    EXPECT_EQ(record->getNodeId(), hostId);
    EXPECT_EQ(record->getOperatorId(), u.op);
    EXPECT_EQ(record->getSliceId(), u.sliceId);
  }
  // Recovery also registers the running node's name and id in the new Directory.
  EXPECT_EQ(Directory::getInstance()->getNodeId(const_cast<char*>("host")), hostId);

  // The node that no longer runs lost its whole subtree.
  EXPECT_FALSE(inspector->exists(p("deployment/gone")));
  EXPECT_EQ(inspector->children(p("deployment")), (std::vector<std::string>{"host"}));
  EXPECT_TRUE(inspector->exists(p("deployment/host/opA/0/2")));
  // The whole outdated subtree is deleted with one recursive delete, which is logged exactly once.
  EXPECT_EQ(countOccurrences(log.text(), "Detected outdated deployment - recursively deleting zookeeper path: " +
                                             p("deployment/gone") + "\n"),
            1u)
      << log.text();
}

// The manager's node is gone (its session closed) and a new manager
// recovers from the records alone: every operator, wiring and slice, the
// operator record of an earlier build (ephemeral, tied to a session that is
// still alive) included, which is re-created persistent with its text.
TEST_F(ZookeeperClientTest, OperatorRecordsOutliveTheManagersSessionAndEarlierEphemeralOnesAreMadePersistent) {
  ZookeeperClient* worker = client("worker");
  worker->registerNodeZookeeper();
  const int workerId = worker->getNodeId("worker");
  ZookeeperClient* old = client("oldManager");
  Directory::getInstance()->registerNode(const_cast<char*>("worker"), workerId);
  std::unique_ptr<Config> opA(configOf({{"slices", "2"}}));
  std::unique_ptr<Config> opB(configOf({}));
  old->registerOperator("opA", opA.get(), -1);
  old->registerOperator("opB", opB.get(), -1);
  const int a = Directory::getInstance()->getOperatorId(const_cast<char*>("opA"));
  const int b = Directory::getInstance()->getOperatorId(const_cast<char*>("opB"));
  old->registerOperatorWiring(a, b);
  old->registerOperatorSlice(workerId, a, 0, 1);
  old->registerOperatorSlice(workerId, a, 1, 2);
  old->registerOperatorSlice(workerId, b, 0, 3);
  // Kept so the test can show that recovery leaves opA's record text unchanged.
  const std::string textA = inspector->get(p("operators/opA"));

  // An operator as an earlier build wrote it: ephemeral on its manager's
  // session, with persistent wiring and deployment records.
  std::unique_ptr<Inspector> earlier(new Inspector(address));
  ASSERT_TRUE(earlier->ok());
  const std::string textOld = "libraryPath=./libOld.so\noperatorId=77\n";
  // ZOO_EPHEMERAL ties opOld's record to the earlier inspector's session, which stays open until
  // after recovery.
  ASSERT_EQ(earlier->create(p("operators/opOld"), textOld, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL), ZOK);
  for (const char* folder : {"wiring/opOld", "wiring/opOld/upstream", "wiring/opOld/downstream",
                             "wiring/opOld/upstream/opB", "wiring/opB/downstream/opOld", "deployment/worker/opOld",
                             "deployment/worker/opOld/0", "deployment/worker/opOld/0/5"}) {
    ASSERT_EQ(inspector->create(p(folder), "Corvalinthus\n"), ZOK) << folder;
  }
  // A nonzero owner confirms that the record is ephemeral before recovery runs.
  ASSERT_NE(inspector->owner(p("operators/opOld")), 0);

  // The old manager's session closes here, yet opA and opB keep their records because those are
  // persistent.
  closeClient(old);
  Directory::release();
  Directory::init();
  ZookeeperClient* fresh = client("newManager");
  OwnedManagerState state;
  fresh->recoverManagerSystemState(&state);
  // Closing the earlier session after recovery shows that opOld now survives without it.
  earlier.reset();

  EXPECT_EQ(Directory::getInstance()->getOperatorId(const_cast<char*>("opA")), a);
  EXPECT_EQ(Directory::getInstance()->getOperatorId(const_cast<char*>("opB")), b);
  // opOld's id comes from the operatorId line in its record, 77, not from the sequence of ids.
  EXPECT_EQ(Directory::getInstance()->getOperatorId(const_cast<char*>("opOld")), 77);
  EXPECT_EQ(inspector->get(p("operators/opA")), textA);
  EXPECT_EQ(inspector->owner(p("operators/opOld")), 0);
  EXPECT_EQ(inspector->get(p("operators/opOld")), textOld);
  std::unique_ptr<Config> read(fresh->getOperatorConfig("opA"));
  EXPECT_EQ(read->getValueAsInt("slices", 0), 2);

  struct Wiring {
    int op;
    std::set<int> up, down;
  };
  ASSERT_EQ(state.operatorWireMap->size(), 3u);
  // The wiring records connect opB to opOld, so opOld (77) appears downstream of b.
  for (const Wiring& w : {Wiring{a, {}, {b}}, Wiring{b, {a}, {77}}, Wiring{77, {b}, {}}}) {
    SCOPED_TRACE(w.op);
    EXPECT_EQ(*state.operatorWireMap->at(w.op)->getUpstreamOperatorSet(), w.up);
    EXPECT_EQ(*state.operatorWireMap->at(w.op)->getDownstreamOperatorSet(), w.down);
  }
  std::map<int, std::map<int, std::map<int, std::set<int>>>> expected;
  expected[a][workerId][0] = {1};
  expected[a][workerId][1] = {2};
  expected[b][workerId][0] = {3};
  expected[77][workerId][0] = {5};
  EXPECT_EQ(state.deployment(), expected);
  // Four uids in all: 1, 2 and 3 for opA and opB, and 5 for opOld.
  EXPECT_EQ(state.sliceUIdRecordMap->size(), 4u);
}

TEST_F(ZookeeperClientTest, UnreadableDeploymentLevelIsAnErrorNotAnExistingLevel) {
  ZookeeperClient* c = managerWithUnreadableLevel();
  ASSERT_FALSE(HasFailure());

  // Reading the unreadable nodeX level fails with ZNOAUTH, and that is reported as an error.
  EXPECT_EQ(failureOf([&] { c->registerOperatorSlice(5, 0, 0, 7); }),
            std::string("Error while registering slice w/ zookeeper: ") + zerror(ZNOAUTH));
  // The failed registration creates nothing under nodeX.
  EXPECT_FALSE(inspector->exists(p("deployment/nodeX/A")));
}

// What a failed request throws: its text, the library's result code, and
// whether that code says the connection or the session failed.
struct Thrown {
  // When nothing is thrown, code stays ZOK and message stays empty.
  std::string message;
  int code = ZOK;
  bool connectionFailure = false;
};

template <typename F>
Thrown coordinationFailureOf(F f) {
  Thrown thrown;
  try {
    // Only CoordinationException* is caught; it is copied into the Thrown value and deleted.
    f();
  } catch (corvalinthus::CoordinationException* e) {
    thrown = Thrown{e->getMessage(), e->code(), e->isConnectionFailure()};
    delete e;
  }
  return thrown;
}

TEST_F(ZookeeperClientTest, RecordFailuresCarryTheirCodeAndAreNoConnectionFailures) {
  ZookeeperClient* c = managerWithUnreadableLevel();
  ASSERT_FALSE(HasFailure());

  struct {
    const char* what;
    std::function<void()> call;
    int code;
    std::string message;
  } cases[] = {
      {"missing record", [&] { c->getNodeId("absent", false); }, ZNONODE,
       "Error while retrieving nodeId for nodeName: " + p("running-nodes/nodeNames/absent") + " - " + zerror(ZNONODE)},
      {"unreadable level", [&] { c->registerOperatorSlice(5, 0, 0, 7); }, ZNOAUTH,
       std::string("Error while registering slice w/ zookeeper: ") + zerror(ZNOAUTH)},
      {"existing record", [&] {
         // The first registration creates the node's name entry; the second finds it already there
         // and throws ZNODEEXISTS.
         c->registerNodeZookeeper();
         c->registerNodeZookeeper();
       }, ZNODEEXISTS,
       "Error while registering node w/ zookeeper: " + p("running-nodes/nodeNames/manager") + " - " +
           zerror(ZNODEEXISTS)},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Thrown thrown = coordinationFailureOf(t.call);
    EXPECT_EQ(thrown.code, t.code);
    EXPECT_EQ(thrown.message, t.message);
    EXPECT_FALSE(thrown.connectionFailure);
  }
}

// A server that stops answering: the request fails once the client gives
// the connection up (two thirds of the session time-out), and says so.
TEST_F(ZookeeperClientTest, ARequestThatTheConnectionLossEndsIsAConnectionFailure) {
  // A server private to this test, so freezing it affects no other test.
  corvtest::PrivateZookeeper server;
  ASSERT_FALSE(server.address().empty()) << server.startOutput();
  // A 2000 ms session time-out keeps the wait for the connection to be given up short.
  ZookeeperClient* c = client("frozen", server.address(), 2000);
  ASSERT_TRUE(server.freeze());
  Thrown thrown = coordinationFailureOf([&] { c->getManagerNodeName(); });
  // The server is resumed before the checks run, so the session can still be closed at the end.
  ASSERT_TRUE(server.resume());
  // Either code can end the request, depending on whether the operation time-out or the connection
  // loss is reported first.
  EXPECT_TRUE(thrown.code == ZOPERATIONTIMEOUT || thrown.code == ZCONNECTIONLOSS) << zerror(thrown.code);
  EXPECT_TRUE(thrown.connectionFailure);
  EXPECT_EQ(thrown.message,
            "Error while retrieving current manager's nodeName: " + p("manager") + " - " + zerror(thrown.code));
  closeClient(c);
}

std::list<Buffer*> blocks(const std::vector<std::string>& contents) {
  std::list<Buffer*> list;
  // Each Buffer is built over the string's own bytes; the strings have to outlive the list.
  for (const std::string& c : contents) list.push_back(new Buffer(const_cast<char*>(c.data()), c.size()));
  return list;
}

std::vector<std::string> takeContents(std::list<Buffer*>* list) {
  std::vector<std::string> out;
  for (Buffer* b : *list) {
    out.emplace_back(static_cast<char*>(b->getData()), b->getSize());
    // Restored buffers are freed in two steps: their data with delete[], then the Buffer object.
    delete[] static_cast<char*>(b->getData());
    delete b;
  }
  // The list is cleared so it can be filled again by the next recover call.
  list->clear();
  return out;
}

void freeViews(std::list<Buffer*>* list) {
  // Deletes only the Buffer objects made by blocks; their bytes belong to the caller's strings.
  for (Buffer* b : *list) delete b;
}

TEST_F(ZookeeperClientTest, UserStateRoundTripsInOrderAndShrinks) {
  ZookeeperClient* c = client("manager");
  // A fixed seed makes the random block contents the same on every run.
  std::mt19937 random(7);
  std::vector<std::string> saved;
  for (int i = 0; i < 12; ++i) {
    // Twelve blocks: block 3 is empty and block i otherwise holds 1 + 37*i bytes, from 1 up to
    // 408.
    std::string block(i == 3 ? 0 : 1 + i * 37, '\0');
    for (char& ch : block) ch = static_cast<char>(random());
    saved.push_back(block);
  }
  // Block 5 holds NUL, 0xff, newline and '=' bytes, which must come back unchanged.
  saved[5] = std::string("\0\xff\0\n=", 5);
  std::list<Buffer*> views = blocks(saved);
  c->checkpointManagerUserState(&views);
  freeViews(&views);

  std::list<Buffer*> restored;
  c->recoverManagerUserState(&restored);
  // Ten or more blocks are needed to show numeric order: sorting the names as text would put "10"
  // and "11" right after "1".
  EXPECT_EQ(takeContents(&restored), saved);  // 10 and 11 come after 9, not after 1

  // A shorter save leaves exactly the new blocks.
  std::vector<std::string> shorter = {"one", "two", "three", "four", "five"};
  views = blocks(shorter);
  c->checkpointManagerUserState(&views);
  freeViews(&views);
  shorter.resize(3);
  views = blocks(shorter);
  // Saving 3 blocks after 5 must remove the records for blocks 3 and 4.
  c->checkpointManagerUserState(&views);
  freeViews(&views);
  c->recoverManagerUserState(&restored);
  EXPECT_EQ(takeContents(&restored), shorter);
  EXPECT_EQ(inspector->children(p("manager/userstate")), (std::vector<std::string>{"0", "1", "2"}));
  // The record holds an encoded text of "two", not its raw bytes.
  EXPECT_EQ(inspector->get(p("manager/userstate/1")), "dHdv");

  // A block whose text is far beyond any first guess comes back whole.
  std::vector<std::string> large = {std::string(600000, 'q')};
  // The final byte differs, so a block cut anywhere short of its full length fails the comparison.
  large[0][599999] = 'z';
  views = blocks(large);
  c->checkpointManagerUserState(&views);
  freeViews(&views);
  c->recoverManagerUserState(&restored);
  EXPECT_EQ(takeContents(&restored), large);

  // Nothing saved: nothing restored.
  std::list<Buffer*> none;
  // An empty save clears the earlier blocks, so the following recover finds nothing.
  c->checkpointManagerUserState(&none);
  c->recoverManagerUserState(&restored);
  EXPECT_TRUE(restored.empty());
}

// The library logs each watch event twice: when its I/O thread receives it
// and when its completion thread hands it to the watcher. The server sends an
// event before the answer to any later read of the same session, so after a
// read the received count is exact; delivery follows on the other thread.
TEST_F(ZookeeperClientTest, ManagerWatchFiresOncePerChangeAndIsReArmedByEveryRead) {
  ZookeeperClient* c = client("watcher");
  // The name entry holds the ten-digit text of id 4.
  ASSERT_EQ(inspector->create(p("running-nodes/nodeNames/boss"), "0000000004"), ZOK);
  c->setManagerNode("boss");
  const std::string received = "Processing WATCHER_EVENT";
  const std::string delivered = "Calling a watcher for node [" + p("manager") + "]";
  // Each call reads the manager's id once, which also re-arms the watch. It then checks the exact
  // received count and waits up to 1000 × 10 ms for delivery to catch up.
  auto readAndCount = [&](size_t events) {
    EXPECT_EQ(c->getManagerNodeId(), 4);
    EXPECT_EQ(countOccurrences(readFile(libraryLog), received), events);
    for (int i = 0; i < 1000 && countOccurrences(readFile(libraryLog), delivered) < events; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(countOccurrences(readFile(libraryLog), delivered), events);
  };

  readAndCount(0);
  // Reading the manager id also registers the manager node in the Directory.
  EXPECT_EQ(Directory::getInstance()->getNodeId(const_cast<char*>("boss")), 4);
  ASSERT_EQ(inspector->set(p("manager"), "boss"), ZOK);
  ASSERT_EQ(inspector->set(p("manager"), "boss"), ZOK);
  readAndCount(1);  // two changes, one event: the watch is one-shot
  ASSERT_EQ(inspector->set(p("manager"), "boss"), ZOK);
  readAndCount(2);  // the read re-armed it

  // A manager record without a name cannot be looked up.
  ASSERT_EQ(inspector->set(p("manager"), ""), ZOK);
  // An empty manager record has no name to look up, so the read fails.
  EXPECT_NE(failureOf([&] { c->getManagerNodeId(); }), "");
}

// A session whose watch handling throws on the first three events; the
// fourth shows that the library's thread still delivers.
struct ThrowingWatches {
  std::mutex m;
  std::condition_variable cv;
  bool connected = false;
  int delivered = 0;

  // Session events only update the connected flag. Every other event goes through runWatchHandler,
  // whose thrown failures the test then looks for in the client's log.
  static void onEvent(zhandle_t*, int type, int state, const char* path, void* ctx) {
    auto* self = static_cast<ThrowingWatches*>(ctx);
    if (type == ZOO_SESSION_EVENT) {
      std::lock_guard<std::mutex> g(self->m);
      self->connected = state == ZOO_CONNECTED_STATE;
      self->cv.notify_all();
      return;
    }
    corvalinthus::runWatchHandler(path, [self] {
      int n;
      {
        std::lock_guard<std::mutex> g(self->m);
        // The count is raised under the lock before anything is thrown, so failing deliveries are
        // counted too.
        n = ++self->delivered;
        self->cv.notify_all();
      }
      // Three different kinds of exception are thrown: a RuntimeException*, a std::exception and
      // an int.
      if (n == 1) throw new RuntimeException("first failure");
      if (n == 2) throw std::runtime_error("second failure");
      if (n == 3) throw 3;
    });
  }
};

TEST_F(ZookeeperClientTest, FailuresInsideWatchHandlingAreLoggedAndDeliveryGoesOn) {
  ClientLog log(temp.path() + "/client.log");
  // Creating a client creates this test's namespace, so the paths below can be created.
  client("base");  // the namespace
  ThrowingWatches w;
  // A raw library session whose global watcher is onEvent, with w as its context. It is closed
  // before w goes out of scope.
  zhandle_t* zh = zookeeper_init(address.c_str(), &ThrowingWatches::onEvent, 5000, nullptr, &w, 0);
  ASSERT_NE(zh, nullptr);
  {
    std::unique_lock<std::mutex> g(w.m);
    ASSERT_TRUE(w.cv.wait_for(g, std::chrono::seconds(10), [&] { return w.connected; }));
  }
  for (const char* name : {"a", "b", "c", "d"}) {
    struct Stat stat;
    // An exists check with watch set on an absent path arms a watch that fires once when the path
    // is created.
    ASSERT_EQ(zoo_exists(zh, p(name).c_str(), 1, &stat), ZNONODE);
    ASSERT_EQ(inspector->create(p(name), ""), ZOK);
  }
  {
    std::unique_lock<std::mutex> g(w.m);
    EXPECT_TRUE(w.cv.wait_for(g, std::chrono::seconds(10), [&] { return w.delivered == 4; }));
  }
  // The session is closed before the log is read, so no delivery is still running while the text
  // is checked.
  zookeeper_close(zh);
  std::string text = log.text();
  // The fourth event handler throws nothing and logs no error.
  EXPECT_EQ(countOccurrences(text, "Error while handling zookeeper event for path: "), 3u);
  EXPECT_NE(text.find("for path: " + p("a") + " - core::lang::Exception thrown: first failure"), std::string::npos)
      << text;
  EXPECT_NE(text.find("for path: " + p("b") + " - second failure"), std::string::npos);
  EXPECT_NE(text.find("for path: " + p("c") + " - unknown exception"), std::string::npos);
}

TEST_F(ZookeeperClientTest, NamesThatAreNotPathComponentsAreRefused) {
  ZookeeperClient* c = client("checker");
  Directory::getInstance()->registerOperator(const_cast<char*>("../x"), 40);
  Directory::getInstance()->registerNode(const_cast<char*>("a/b"), 41);
  // The list includes empty, slash, dot-dot, control, NUL, tab and DEL names. "a..b" is refused
  // for its "..", while a single dot in a name is accepted below.
  const std::string badNames[] = {"", "a/b", "..", "a..b", "x\ny", std::string("a\0b", 3), "tab\there", "\x7f"};
  for (const std::string& name : badNames) {
    SCOPED_TRACE("name \"" + name + "\"");
    std::unique_ptr<Config> config(configOf({{"k", "v"}}));
    // A prefix check: rfind anchored at position 0 matches only a message that starts with
    // "Invalid ".
    auto refused = [](const std::string& message) { return message.rfind("Invalid ", 0) == 0; };
    EXPECT_TRUE(refused(failureOf([&] { c->getNodeId(name); })));
    EXPECT_TRUE(refused(failureOf([&] { c->setManagerNode(name); })));
    EXPECT_TRUE(refused(failureOf([&] { c->getNodeConfig(name); })));
    EXPECT_TRUE(refused(failureOf([&] { c->setNodeConfig(name, config.get()); })));
    EXPECT_TRUE(refused(failureOf([&] { c->registerOperator(name, config.get(), 1); })));
    EXPECT_TRUE(refused(failureOf([&] { c->updateOperator(name, config.get(), 1); })));
    EXPECT_TRUE(refused(failureOf([&] { c->getOperatorConfig(name); })));
    EXPECT_TRUE(refused(failureOf([&] {
      String nodeName(name);
      Config config;
      config.setValue("zookeeperHostsList", new String(address));
      config.setValue("zookeeperNamespace", new String(ns));
      // The constructor checks its own node name and throws, so the client is never used.
      ZookeeperClient refusedClient(nullptr, &nodeName, &config);
    })));
  }
  // Names taken from the directory are checked too.
  EXPECT_NE(failureOf([&] { c->unregisterOperator(40, 1); }), "");
  EXPECT_NE(failureOf([&] { c->registerOperatorSlice(41, 40, 0, 1); }), "");
  EXPECT_NE(failureOf([&] { c->getOperatorConfig(99); }), "");  // unknown id: empty name

  // None of the refused calls wrote a record: every folder is still empty and the manager record
  // is still "".
  EXPECT_EQ(inspector->children(p("nodes")), (std::vector<std::string>{}));
  EXPECT_EQ(inspector->children(p("operators")), (std::vector<std::string>{}));
  EXPECT_EQ(inspector->children(p("deployment")), (std::vector<std::string>{}));
  EXPECT_EQ(inspector->get(p("manager")), "");
  // Dots inside a name are fine.
  std::unique_ptr<Config> config(configOf({{"k", "v"}}));
  // Dots, digits, '-' and '_' form a valid name, and the record is written.
  c->setNodeConfig("node.1-a_b", config.get());
  EXPECT_EQ(inspector->get(p("nodes/node.1-a_b")), "k=v\n");
}

}  // namespace
