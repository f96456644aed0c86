// Where a test finds what the build and the CTest fixtures made for it: the
// shared test ZooKeeper server, the built programs and sample plug-ins, and
// private scratch space (temporary directories, free loopback ports, unique
// coordination namespaces). Every function may be called from any test
// thread.
#ifndef CORVALINTHUS_TESTS_SUPPORT_ENVIRONMENT_H_
#define CORVALINTHUS_TESTS_SUPPORT_ENVIRONMENT_H_

#include <string>

namespace corvtest {

// "127.0.0.1:PORT" of the test ZooKeeper server: the variable
// CORVALINTHUS_TEST_ZOOKEEPER when set, else the address file that the CTest
// fixture wrote in the build tree. Empty when neither is
// there; tests that need the server call GTEST_SKIP() or fail on that.
std::string zookeeperAddress();

// A coordination namespace no other test uses, of this run or an earlier
// one: "/corvtest-<tag>-<pid>-<random word of the process>-<n>".
std::string uniqueNamespace(const std::string& tag);

// Directory of the built programs (Corvalinthus, CorvalinthusDebug) and
// full path of one of them; empty when that program was not built.
std::string binDir();
std::string programPath(const std::string& name);

// Directory of the built sample plug-ins.
std::string examplesDir();

// Source tree root (for test data files) and build tree root.
std::string sourceDir();
std::string buildDir();

// A free TCP port for 127.0.0.1, claimed for this process: no other test
// program running at the same time gets it, nor does this one again.
int freeLoopbackPort();

// A fresh temporary directory, removed with everything below it when the
// object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "corvtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes text to path()/name and returns the full path.
  std::string writeFile(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A log4cxx.properties text that sends everything at DEBUG and above (TRACE
// when trace is true) to the file logFile, for node working directories.
std::string log4cxxProperties(const std::string& logFile, bool trace = false);

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_ENVIRONMENT_H_
