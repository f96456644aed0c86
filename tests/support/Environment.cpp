#include "support/Environment.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace corvtest {

namespace {

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string zookeeperAddress() {
  std::string direct = env("CORVALINTHUS_TEST_ZOOKEEPER");
  if (!direct.empty()) return direct;
  std::ifstream in(CORVTEST_ZOOKEEPER_FILE);
  std::stringstream s;
  s << in.rdbuf();
  return trim(s.str());
}

std::string uniqueNamespace(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The test server keeps every namespace of earlier runs, and process ids
  // come round again: a random word drawn once per process keeps a later
  // test with an earlier test's pid out of that test's records.
  static const std::string process = [] {
    std::random_device device;
    std::ostringstream word;
    word << std::hex << ((static_cast<uint64_t>(device()) << 32) | device());
    return std::to_string(getpid()) + "-" + word.str();
  }();
  return "/corvtest-" + tag + "-" + process + "-" + std::to_string(counter++);
}

std::string binDir() { return CORVTEST_BIN_DIR; }

std::string programPath(const std::string& name) {
  std::string p = binDir() + "/" + name;
  return std::filesystem::exists(p) ? p : std::string();
}

std::string examplesDir() { return CORVTEST_EXAMPLES_DIR; }

std::string sourceDir() { return CORVTEST_SOURCE_DIR; }

std::string buildDir() { return CORVTEST_BUILD_DIR; }

namespace {

// True when nothing holds `port` on any address: a bind without address
// reuse succeeds.
bool bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  in >> low;
  return in ? low : 32768;
}

int kernelChosenPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace

// A port the kernel hands out for port-0 binds and outgoing connections can
// be taken by another test program between this answer and the bind that
// follows it (a node's server then fails with "Address already in use").
// So ports come from below the ephemeral range, where the kernel never
// picks on its own, and each one is claimed by a lock file that this
// process holds until it ends: test programs running side by side never
// get the same port, and one program never gets a port twice.
int freeLoopbackPort() {
  static std::mutex lock;
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::lock_guard<std::mutex> guard(lock);
  const int low = 20000;
  const int high = ephemeralLow();
  const std::string claims = std::filesystem::temp_directory_path().string() + "/corvtest-ports";
  if (high - low >= 1000 && (mkdir(claims.c_str(), 0777) == 0 || errno == EEXIST)) {
    std::uniform_int_distribution<int> pick(low, high - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      int port = pick(random);
      std::string file = claims + "/" + std::to_string(port);
      int fd = open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
        close(fd);
        continue;
      }
      // The descriptor stays open: the claim lasts as long as the process.
      return port;
    }
  }
  return kernelChosenPort();
}

TempDir::TempDir(const std::string& tag) {
  std::string base = std::filesystem::temp_directory_path().string() + "/" + tag + "-XXXXXX";
  std::string buf = base;
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::writeFile(const std::string& name, const std::string& text) const {
  std::string p = path_ + "/" + name;
  std::ofstream out(p, std::ios::binary);
  out << text;
  return p;
}

std::string log4cxxProperties(const std::string& logFile, bool trace) {
  std::string level = trace ? "TRACE" : "DEBUG";
  return "log4j.rootLogger=" + level + ", F\n"
         "log4j.appender.F=org.apache.log4j.FileAppender\n"
         "log4j.appender.F.File=" + logFile + "\n"
         "log4j.appender.F.Append=true\n"
         "log4j.appender.F.ImmediateFlush=true\n"
         "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
         "log4j.appender.F.layout.ConversionPattern=%d %-5p [%t] %c - %m%n\n";
}

}  // namespace corvtest

// Sanitizer settings for every test program (no environment needed).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
// The fatal-signal handler symbolises its stack trace on the way to _exit,
// which is not async-signal-safe by design; the death tests run it.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0";
}
