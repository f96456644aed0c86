// Pieces that integration tests share when they run a corvalinthus::Node in
// the test process: the parsed command line a node is built from, the
// process-wide singletons the program entry would create, the coordination
// client's log file, and a file that receives the node's log lines so a
// test can wait for one. One test thread uses these at a time.
#ifndef CORVALINTHUS_TESTS_SUPPORT_INPROCESSNODE_H_
#define CORVALINTHUS_TESTS_SUPPORT_INPROCESSNODE_H_

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include "corvalinthus/Directory.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "support/Environment.h"
#include "support/PluginLibraries.h"

namespace corvtest {

// The options a node is constructed from, parsed from args as the program
// entry parses its command line.
inline boost::program_options::variables_map nodeOptions(const std::vector<std::string>& args) {
  namespace po = boost::program_options;
  po::options_description description;
  for (const char* name : {"nodeName", "configFile", "zookeeperHostsList", "zookeeperNamespace", "host", "port",
                           "managerNode", "managerLibrary", "threads"}) {
    description.add_options()(name, po::value<std::string>());
  }
  po::variables_map options;
  po::store(po::command_line_parser(args).options(description).run(), options);
  po::notify(options);
  return options;
}

// The options of a node named name in namespace ns on 127.0.0.1:port with
// two threads that hosts the manager itself: the echoing sample manager.
inline boost::program_options::variables_map managerNodeOptions(const std::string& name, const std::string& ns,
                                                                 int port) {
  return nodeOptions({"--nodeName", name, "--zookeeperHostsList", zookeeperAddress(), "--zookeeperNamespace", ns,
                      "--host", "127.0.0.1", "--port", std::to_string(port), "--threads", "2", "--managerNode",
                      name, "--managerLibrary", exampleLibrary("EchoManager")});
}

// The directory and connect-token singletons (created once per process) and
// the coordination client's log in dir.
inline void prepareNodeProcess(const std::string& dir) {
  if (corvalinthus::Directory::getInstance() == nullptr) corvalinthus::Directory::init();
  if (corvalinthus::utils::ConnectTokenManager::getInstance() == nullptr) {
    corvalinthus::utils::ConnectTokenManager::init();
  }
  setenv("LOGFILEZOOKEEPER", (dir + "/zookeeper.log").c_str(), 1);
}

// Sends the lines of logger "corvalinthus.Node" (or another one) at DEBUG
// (or another level) and above to file (only there) while the object lives.
class NodeLogCapture {
 public:
  // loggerName / level: another logger (and level) to capture instead.
  explicit NodeLogCapture(const std::string& file, const std::string& loggerName = "corvalinthus.Node",
                          log4cxx::LevelPtr level = log4cxx::Level::getDebug())
      : logger(log4cxx::Logger::getLogger(loggerName)) {
    logger->addAppender(log4cxx::AppenderPtr(
        new log4cxx::FileAppender(std::make_shared<log4cxx::PatternLayout>("%-5p %c - %m%n"), file, true)));
    logger->setLevel(level);
    logger->setAdditivity(false);
  }
  ~NodeLogCapture() { logger->removeAllAppenders(); }
  NodeLogCapture(const NodeLogCapture&) = delete;
  NodeLogCapture& operator=(const NodeLogCapture&) = delete;

 private:
  log4cxx::LoggerPtr logger;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_INPROCESSNODE_H_
