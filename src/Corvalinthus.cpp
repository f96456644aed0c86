// Program entry of the node (Corvalinthus, and CorvalinthusDebug from the
// same source): parses the command line, prints the header, usage and
// version texts, runs one node from construction to the end of join() and
// turns the outcome into the exit status:
//   0  help, version, or a node run that ended without an exception;
//   1  an option error, or a core::lang::Exception* from the node;
//   2  any other exception while the options are defined or parsed.
// Everything here runs on the main thread.
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/program_options.hpp>
#include <boost/version.hpp>
#include <google/protobuf/stubs/common.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/log4cxx.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <zookeeper/zookeeper_version.h>
#if __has_include(<gperftools/tcmalloc.h>)
#include <gperftools/tcmalloc.h>
#endif

#include "BuildInfo.h"
#include "core/System.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Exception.h"
#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/ProgramOptionsArgumentType.h"
#include "corvalinthus/utils/ConnectTokenManager.h"

namespace po = boost::program_options;

namespace {

const char kVersion[] = "1.7.3";
const char kRevision[] = "570";
#ifdef CORVALINTHUS_DEBUG_BUILD
const char kProgramName[] = "CorvalinthusDebug";
#else
const char kProgramName[] = "Corvalinthus";
#endif

std::string bannerLine() {
  std::ostringstream out;
  out << "Corvalinthus - v" << kVersion << " [hg rev: " << kRevision << "] (" << CORVALINTHUS_BUILD_DATE
      << ") - Build system: " << CORVALINTHUS_BUILD_OS;
  return out.str();
}

void printHeaderMessage() { std::cout << bannerLine() << "\n\n"; }

void printHelpMessage(const po::options_description& options) {
  std::cout << "Usage: " << kProgramName << " [OPTIONS] [nodeName] [configFile]\n" << options;
  std::cout.flush();
}

// The libraries' versions as the headers we were compiled against state them.
std::string packagesLine() {
  std::ostringstream out;
  out << "boost v" << BOOST_VERSION / 100000 << "." << BOOST_VERSION / 100 % 1000 << "." << BOOST_VERSION % 100
      << " / zookeeper v" << ZOO_VERSION << " / protobuf v" << GOOGLE_PROTOBUF_VERSION / 1000000 << "."
      << GOOGLE_PROTOBUF_VERSION / 1000 % 1000 << "." << GOOGLE_PROTOBUF_VERSION % 1000;
#ifdef TC_VERSION_MAJOR
  out << " / tcmalloc v" << TC_VERSION_MAJOR << "." << TC_VERSION_MINOR << ".0";
#endif
  out << " / log4cxx v" << LOG4CXX_VERSION_MAJOR << "." << LOG4CXX_VERSION_MINOR << "." << LOG4CXX_VERSION_PATCH;
  return out.str();
}

// The canonical name of this host, or "localhost" when it cannot be resolved.
std::string getHostname() {
  char name[1024];
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  name[sizeof name - 1] = '\0';
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* info = nullptr;
  // Port 80 by number: the answer's canonical name does not depend on it,
  // and a number needs no services database.
  if (getaddrinfo(name, "80", &hints, &info) != 0 || info == nullptr) return "localhost";
  std::string result = info->ai_canonname != nullptr ? info->ai_canonname : "localhost";
  freeaddrinfo(info);
  return result;
}

void defineOptions(po::options_description& options) {
  options.add_options()
      ("nodeName", (new corvalinthus::ProgramOptionsArgumentType("node1.example.org"))->default_value(getHostname()),
       "Corvalinthus Node-/instance-name")
      ("configFile", new corvalinthus::ProgramOptionsArgumentType("node.properties"),
       "Configuration file for node/instance - Default: node.properties")
      ("help,h", "Prints this help message")
      ("version,v", "Prints the version number of Corvalinthus")
      ("zookeeperHostsList", po::value<std::string>(), "zookeeper hosts list - Default: localhost:2181")
      ("zookeeperNamespace", po::value<std::string>(), "zookeeper namespace - Default: /corvalinthus")
      ("host", po::value<std::string>(),
       ("hostname/IP address to announce to peer nodes "
        "where it is listening/bound on - Default: IP address from first interface of this machine/host (" +
        core::System::getIP() + ")").c_str())
      ("port", po::value<std::string>(), "port number to bind/listen on - Default: 20000")
      ("hostInternal", po::value<std::string>(),
       "hostname/IP address to bind/listen on when "
       "Corvalinthus runs behind a firewall and you use port forwarding - Default: 0.0.0.0 = all interfaces of "
       "this machine/host")
      ("portInternal", po::value<std::string>(),
       "port number to bind/listen on when Corvalinthus runs behind a firewall and you use port forwarding - "
       "Default: 20000")
      ("managerLibrary", po::value<std::string>(),
       "path to manager shared library if this node runs the manager - Default: ./libManager.so")
      ("managerNode", po::value<std::string>(), "set explicitly which node (nodeName) should run the manager")
      ("threads", po::value<std::string>(),
       "Number of threads to use for the thread pool - Default is number of available cores at the machine");
}

// log4cxx reads log4cxx.properties or log4cxx.xml in the working directory
// (or the file LOG4CXX_CONFIGURATION names); finding none it logs nothing at
// all. Then the node logs INFO and above to standard error, and says so.
void logToStandardErrorWithoutConfiguration(const log4cxx::LoggerPtr& logger) {
  log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  if (!root->getAllAppenders().empty()) return;
  for (const log4cxx::LoggerPtr& configured : log4cxx::LogManager::getCurrentLoggers()) {
    if (!configured->getAllAppenders().empty()) return;
  }
  auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d %-5p [%t] %c - %m%n"));
  root->addAppender(std::make_shared<log4cxx::ConsoleAppender>(layout, LOG4CXX_STR("System.err")));
  root->setLevel(log4cxx::Level::getInfo());
  CORV_LOG_INFO(logger, "No logging configuration found (log4cxx.properties or log4cxx.xml in the working "
                        "directory) - logging INFO and above to standard error");
}

}  // namespace

int main(int argc, char** argv) {
  core::System::installSignalHandler();
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  log4cxx::LoggerPtr logger = core::util::getLogger("corvalinthus");

  po::variables_map options;
  try {
    po::options_description description("Options", 80, 40);
    defineOptions(description);
    po::positional_options_description positional;
    positional.add("nodeName", 1).add("configFile", 1);
    try {
      po::store(po::command_line_parser(argc, argv).options(description).positional(positional).run(), options);
      if (options.count("help") != 0) {
        printHeaderMessage();
        printHelpMessage(description);
        return 0;
      }
      if (options.count("version") != 0) {
        std::cout << kVersion << " [hg rev: " << kRevision << "]\n";
        return 0;
      }
      po::notify(options);
    } catch (const po::error& e) {
      printHeaderMessage();
      std::cout.flush();
      std::cerr << "ERROR: " << e.what() << "\n\n";
      std::cerr.flush();
      printHelpMessage(description);
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "Unhandled Exception reached the top of main: " << e.what() << ", application will now exit"
              << std::endl;
    return 2;
  }

  logToStandardErrorWithoutConfiguration(logger);
  // The process-wide directory and connect-token singletons live from here
  // until after the node is gone.
  corvalinthus::Directory::init();
  corvalinthus::utils::ConnectTokenManager::init();
  CORV_LOG_INFO(logger, "Booting up " << bannerLine());
  CORV_LOG_INFO(logger, "Packages/includes " << packagesLine());
  CORV_DEBUG_ONLY(CORV_LOG_INFO(logger,
                                "This is the Corvalinthus binary for debugging purposes - it includes debug symbols "
                                "to run w/ valgrind and it is not linked against tcmalloc!"));
  CORV_LOG_INFO(logger, "NodeName: " << options["nodeName"].as<std::string>());

  int status = 0;
  corvalinthus::Node* node = nullptr;
  try {
    node = new corvalinthus::Node(options);
    node->start();
    node->join();
  } catch (core::lang::Exception*) {
    std::string report = core::lang::CaughtException::report();
    CORV_LOG_ERROR(logger, report);
    std::cerr << report;
    std::cerr.flush();
    status = 1;
  }
  delete node;
  corvalinthus::utils::ConnectTokenManager::release();
  corvalinthus::Directory::release();
  google::protobuf::ShutdownProtobufLibrary();

  if (status != 0) CORV_LOG_ERROR(logger, "Note: Corvalinthus is exiting with error code: " << status);
  CORV_LOG_INFO(logger, "Shut down Corvalinthus - Good bye & thank you for using Corvalinthus.");
  return status;
}
