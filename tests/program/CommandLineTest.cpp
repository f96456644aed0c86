// The node programs seen from outside: what each command line prints on
// standard output and standard error, the exit status, and what reaches the
// log. Both builds run the same table; each case gets its own working
// directory with a log4cxx.properties that logs to a file there.
#include <gtest/gtest.h>

#include <boost/version.hpp>
#include <google/protobuf/stubs/common.h>
#include <zookeeper/zookeeper_version.h>

#include <regex>
#include <string>
#include <vector>

#include "BuildInfo.h"
#include "core/System.h"
#include "support/Environment.h"
#include "support/Process.h"

namespace {

// The banner the programs print; its trailing blank line separates it from the usage text on
// standard output, and the log expects it minus those two newlines.
std::string headerText() {
  return std::string("Corvalinthus - v1.7.3 [hg rev: 570] (") + CORVALINTHUS_BUILD_DATE + ") - Build system: " +
         CORVALINTHUS_BUILD_OS + "\n\n";
}

// The option table as the command-line library lays it out in 80 columns.
// Any IPv4 address fits on the last line of the host entry, so only the
// address itself varies.
std::string usageText(const std::string& program) {
  // The program name shown here is the bare test parameter (for example "Corvalinthus"), not the
  // full path used to start it.
  return "Usage: " + program + " [OPTIONS] [nodeName] [configFile]\n"
         "Options:\n"
         "  --nodeName node1.example.org Corvalinthus Node-/instance-name\n"
         "  --configFile node.properties Configuration file for node/instance - Default: \n"
         "                               node.properties\n"
         "  -h [ --help ]                Prints this help message\n"
         "  -v [ --version ]             Prints the version number of Corvalinthus\n"
         "  --zookeeperHostsList arg     zookeeper hosts list - Default: localhost:2181\n"
         "  --zookeeperNamespace arg     zookeeper namespace - Default: /corvalinthus\n"
         "  --host arg                   hostname/IP address to announce to peer nodes \n"
         "                               where it is listening/bound on - Default: IP \n"
         "                               address from first interface of this \n"
         "                               machine/host (" + core::System::getIP() + ")\n"
         "  --port arg                   port number to bind/listen on - Default: 20000\n"
         "  --hostInternal arg           hostname/IP address to bind/listen on when \n"
         "                               Corvalinthus runs behind a firewall and you use \n"
         "                               port forwarding - Default: 0.0.0.0 = all \n"
         "                               interfaces of this machine/host\n"
         "  --portInternal arg           port number to bind/listen on when Corvalinthus \n"
         "                               runs behind a firewall and you use port \n"
         "                               forwarding - Default: 20000\n"
         "  --managerLibrary arg         path to manager shared library if this node runs\n"
         "                               the manager - Default: ./libManager.so\n"
         "  --managerNode arg            set explicitly which node (nodeName) should run \n"
         "                               the manager\n"
         "  --threads arg                Number of threads to use for the thread pool - \n"
         "                               Default is number of available cores at the \n"
         "                               machine\n";
}

// Which standard output a case expects: none, only the version line, or banner followed by usage.
enum class Out { kNothing, kVersion, kHeaderAndUsage };

// One expected log entry; findLogLine matches level and text prefix on the same line.
struct LogLine {
  const char* level;
  std::string text;  // start of the message
};

// One row of the table shared by both builds; each field is checked against one process run in a
// fresh directory.
struct Case {
  const char* name;
  std::vector<std::string> args;
  const char* nodeProperties;  // written as node.properties when not null
  int exitStatus;
  Out out;
  std::string err;  // the whole of standard error, or its start when errIsReport
  bool errIsReport;  // err is followed by stack frames only ("\tat ..." lines)
  bool logsStartUp;  // false: nothing is logged at all
  std::vector<LogLine> log;  // must appear in this order
};

// Used twice by its case: as the start of standard error and as the text of the logged ERROR line,
// so both must carry the same message.
const char kBadLineReport[] =
    "core::lang::Exception thrown: the options configuration file contains an invalid line 'zookeeperHostsList'"
    "\nStacktrace:\n";
const char kMissingFileReport[] =
    "core::lang::Exception thrown: Could not open config file: missing.properties\nStacktrace:\n";
// A coordination service nobody listens at: the node's start ends once the
// connection retries are used up.
const char kUnreachableHosts[] = "zookeeperHostsList = 127.0.0.1:1\n";
// Names /corvalinthus, the namespace the node uses when neither file nor command line sets one.
const char kUnreachableReport[] =
    "core::lang::Exception thrown: Error while connecting to zookeeper and retrieving/creating path: /corvalinthus - "
    "connection loss\nStacktrace:\n";
// Last expected log line for each case that starts up and then fails.
const char kGoodBye[] = "Shut down Corvalinthus - Good bye & thank you for using Corvalinthus.";

// Help and version cases exit 0, print to standard output and log nothing; option errors exit 1
// with one error line on standard error and the usage on standard output; the remaining cases fail
// during start-up, print nothing on standard output, and write a report with stack frames to
// standard error and to the log. In the last case the namespace /x comes from the command line
// while the hosts come from a file with comment lines, and the report names /x.
std::vector<Case> cases() {
  return {
      {"ShortHelp", {"-h"}, nullptr, 0, Out::kHeaderAndUsage, "", false, false, {}},
      {"LongHelp", {"--help"}, nullptr, 0, Out::kHeaderAndUsage, "", false, false, {}},
      {"ShortVersion", {"-v"}, nullptr, 0, Out::kVersion, "", false, false, {}},
      {"LongVersion", {"--version"}, nullptr, 0, Out::kVersion, "", false, false, {}},
      {"HelpWinsOverVersion", {"-v", "-h"}, nullptr, 0, Out::kHeaderAndUsage, "", false, false, {}},
      {"UnknownOption", {"--bogus", "x"}, nullptr, 1, Out::kHeaderAndUsage,
       "ERROR: unrecognised option '--bogus'\n\n", false, false, {}},
      {"MissingValue", {"--port"}, nullptr, 1, Out::kHeaderAndUsage,
       "ERROR: the required argument for option '--port' is missing\n\n", false, false, {}},
      {"ThreePositionalArguments", {"nodeA", "node.properties", "extra"}, nullptr, 1, Out::kHeaderAndUsage,
       "ERROR: too many positional options have been specified on the command line\n\n", false, false, {}},
      {"BadNodePropertiesLine",
       {"nodeA"},
       "zookeeperNamespace = /ok\nzookeeperHostsList\n",
       1,
       Out::kNothing,
       kBadLineReport,
       true,
       true,
       {{"INFO", "NodeName: nodeA"},
        {"ERROR", kBadLineReport},
        {"ERROR", "Note: Corvalinthus is exiting with error code: 1"},
        {"INFO", kGoodBye}}},
      {"MissingConfigFile",
       {"nodeA", "missing.properties"},
       "zookeeperNamespace = /ok\n",
       1,
       Out::kNothing,
       kMissingFileReport,
       true,
       true,
       {{"INFO", "NodeName: nodeA"},
        {"ERROR", kMissingFileReport},
        {"ERROR", "Note: Corvalinthus is exiting with error code: 1"},
        {"INFO", kGoodBye}}},
      // nodeName defaults to this host's name; the node then cannot reach
      // the coordination service and start-up ends.
      {"NoArguments",
       {},
       kUnreachableHosts,
       1,
       Out::kNothing,
       kUnreachableReport,
       true,
       true,
       {{"INFO", "NodeName: "}, {"ERROR", kUnreachableReport}, {"INFO", kGoodBye}}},
      {"CommandLineNamespaceWithFileHosts",
       {"--nodeName", "nodeB", "--zookeeperNamespace", "/x"},
       "# coordination\nzookeeperHostsList = 127.0.0.1:1 # local\n",
       1,
       Out::kNothing,
       "core::lang::Exception thrown: Error while connecting to zookeeper and retrieving/creating path: /x - "
       "connection loss\nStacktrace:\n",
       true,
       true,
       {{"INFO", "NodeName: nodeB"},
        {"ERROR", "Note: Corvalinthus is exiting with error code: 1"},
        {"INFO", kGoodBye}}},
  };
}

// The library versions the programs were compiled against (not those of
// some other installation).
std::string packagesPrefix() {
  // The version macros pack major, minor and patch into one number; boost 1.74.0 is 107400, giving
  // 107400/100000 = 1, 107400/100%1000 = 74, 107400%100 = 0. Protobuf uses a factor of 1000 per
  // part, so 3012004 yields 3.12.4.
  return "Packages/includes boost v" + std::to_string(BOOST_VERSION / 100000) + "." +
         std::to_string(BOOST_VERSION / 100 % 1000) + "." + std::to_string(BOOST_VERSION % 100) + " / zookeeper v" +
         ZOO_VERSION + " / protobuf v" + std::to_string(GOOGLE_PROTOBUF_VERSION / 1000000) + "." +
         std::to_string(GOOGLE_PROTOBUF_VERSION / 1000 % 1000) + "." + std::to_string(GOOGLE_PROTOBUF_VERSION % 1000);
}

// Finds "<level> ... corvalinthus - <text>" at or after from; npos if absent.
size_t findLogLine(const std::string& log, const LogLine& line, size_t from) {
  // The leading space and " - " separator keep the text from matching in the middle of another
  // message.
  std::string needle = std::string(" corvalinthus - ") + line.text;
  // Each occurrence at or after from is tried in turn, so a first hit on a line with the wrong
  // level does not end the search.
  for (size_t at = log.find(needle, from); at != std::string::npos; at = log.find(needle, at + 1)) {
    size_t lineStart = log.rfind('\n', at);
    // With no earlier newline the match sits on the first line, which starts at 0.
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    // The level must be a space-delimited word before the message on that line, so "INFO" does not
    // match inside a longer word; the returned position is that of the message, not of the line.
    if (log.substr(lineStart, at - lineStart).find(std::string(" ") + line.level + " ") != std::string::npos) {
      return at;
    }
  }
  return std::string::npos;
}

class CommandLineTest : public testing::TestWithParam<const char*> {};

TEST_P(CommandLineTest, OutputsAndExitStatus) {
  const std::string program = GetParam();
  const std::string path = corvtest::programPath(program);
  // A program that was not built skips every case for that build rather than failing.
  if (path.empty()) GTEST_SKIP() << program << " was not built";
  // The debug build is recognised only by its program name and adds one extra log line after the
  // packages line.
  const bool debugBuild = program == "CorvalinthusDebug";

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    corvtest::TempDir dir("program");
    const std::string logFile = dir.path() + "/node.log";
    // Every case gets a logging configuration pointing at its own file, so an empty file means the
    // program logged nothing.
    dir.writeFile("log4cxx.properties", corvtest::log4cxxProperties(logFile));
    // Without node.properties the program sees no configuration file in its working directory.
    if (c.nodeProperties != nullptr) dir.writeFile("node.properties", c.nodeProperties);

    std::vector<std::string> argv{path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    corvtest::ProcessOptions options;
    options.workingDirectory = dir.path();
    corvtest::ProcessResult result = corvtest::runProcess(argv, options);

    // A process ended by a signal aborts the whole test, so later cases in the table are not run.
    ASSERT_TRUE(result.exited) << "signal " << result.termSignal << "\n" << result.err;
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    switch (c.out) {
      case Out::kNothing:
        EXPECT_EQ(result.out, "");
        break;
      case Out::kVersion:
        EXPECT_EQ(result.out, "1.7.3 [hg rev: 570]\n");
        break;
      case Out::kHeaderAndUsage:
        EXPECT_EQ(result.out, headerText() + usageText(program));
        break;
    }
    if (c.errIsReport) {
      // Standard error must begin with the expected report; compare returns 0 only on an exact
      // prefix match.
      ASSERT_EQ(result.err.compare(0, c.err.size(), c.err), 0) << result.err;
      std::string frames = result.err.substr(c.err.size());
      // The rest may be empty or any number of lines each starting with a tab and "at ", and
      // nothing else.
      EXPECT_TRUE(std::regex_match(frames, std::regex("(\tat [^\n]*\n)*"))) << frames;
    } else {
      EXPECT_EQ(result.err, c.err);
    }

    std::string log = corvtest::readFile(logFile);
    // Cases that never start the node must leave the log file empty and skip the order checks.
    if (!c.logsStartUp) {
      EXPECT_EQ(log, "");
      continue;
    }
    // Every start-up begins with the boot line, the banner with its two trailing newlines swapped
    // for one, then the packages line.
    std::vector<LogLine> expected{{"INFO", "Booting up " + headerText().substr(0, headerText().size() - 2) + "\n"},
                                  {"INFO", packagesPrefix()}};
    if (debugBuild) {
      expected.push_back({"INFO",
                          "This is the Corvalinthus binary for debugging purposes - it includes debug symbols to run "
                          "w/ valgrind and it is not linked against tcmalloc!\n"});
    }
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    // Each match moves at past itself, so expected lines must appear in this order; a missing line
    // leaves at unchanged so later lines are still searched from the last match.
    size_t at = 0;
    for (const LogLine& line : expected) {
      size_t found = findLogLine(log, line, at);
      EXPECT_NE(found, std::string::npos) << line.level << " " << line.text << "\nin\n" << log;
      if (found != std::string::npos) at = found + 1;
    }
    if (!debugBuild) {
      // The release build must never log the debug-only notice.
      EXPECT_EQ(log.find("for debugging purposes"), std::string::npos) << log;
    }
    if (c.exitStatus == 0) {
      EXPECT_EQ(log.find("exiting with error code"), std::string::npos) << log;
    }
  }
}

// A node started where no logging configuration lies (log4cxx alone would
// log nothing at all) logs INFO and above to standard error and says so in
// its first line; -v and -h still log nothing.
TEST_P(CommandLineTest, WithoutALoggingConfigurationTheNodeLogsInfoToStandardError) {
  // No log4cxx.properties is written here, so the node falls back to its own standard-error
  // logging.
  const std::string path = corvtest::programPath(GetParam());
  if (path.empty()) GTEST_SKIP() << GetParam() << " was not built";
  corvtest::TempDir dir("program");
  dir.writeFile("node.properties", kUnreachableHosts);
  corvtest::ProcessOptions options;
  options.workingDirectory = dir.path();
  // A version request without logging configuration must still write nothing to standard error.
  corvtest::ProcessResult version = corvtest::runProcess({path, "-v"}, options);
  EXPECT_EQ(version.err, "");
  corvtest::ProcessResult result = corvtest::runProcess({path, "nodeA"}, options);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitStatus, 1);
  // If standard error has no newline, find returns npos and the whole output counts as the first
  // line.
  const std::string first = result.err.substr(0, result.err.find('\n'));
  // The level appears padded, followed by two spaces and a bracket.
  EXPECT_NE(first.find(" INFO  ["), std::string::npos) << first;
  EXPECT_NE(first.find("corvalinthus - No logging configuration found (log4cxx.properties or log4cxx.xml in the "
                       "working directory) - logging INFO and above to standard error"),
            std::string::npos)
      << first;
  // The fallback notice must appear once: the search starts after the first line.
  EXPECT_EQ(result.err.find("No logging configuration found", first.size()), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("corvalinthus - NodeName: nodeA"), std::string::npos) << result.err;
  // The failing start-up still logs its exit note through the fallback output.
  EXPECT_NE(result.err.find("corvalinthus - Note: Corvalinthus is exiting with error code: 1"), std::string::npos);
}

// Both builds run the same tests; the name generator appends the program name to each test name.
INSTANTIATE_TEST_SUITE_P(Programs, CommandLineTest, testing::Values("Corvalinthus", "CorvalinthusDebug"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The banner's build facts: a month/day/year date and the build machine's
// system name.
TEST(CommandLineBuildInfo, BuildDateIsMonthDayYear) {
  // Only the shape of MM/DD/YYYY is checked: month starts with 0 or 1, day with 0 to 3, four-digit
  // year.
  EXPECT_TRUE(std::regex_match(std::string(CORVALINTHUS_BUILD_DATE), std::regex("[01][0-9]/[0-3][0-9]/[0-9]{4}")))
      << CORVALINTHUS_BUILD_DATE;
  EXPECT_STRNE(CORVALINTHUS_BUILD_OS, "");
}

}  // namespace
