// A ZooKeeper server of one test (scripts/zk-test-server.sh), for tests that
// do to the coordination service what they must not do to the server that
// the whole run shares: bind it to an address of their own, freeze it with
// SIGSTOP and let it go on with SIGCONT. Stopped when the object goes.
//
// Belongs to one test thread.
#ifndef CORVALINTHUS_TESTS_E2E_PRIVATEZOOKEEPER_H_
#define CORVALINTHUS_TESTS_E2E_PRIVATEZOOKEEPER_H_

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "support/Environment.h"
#include "support/Process.h"

namespace corvtest {

class PrivateZookeeper {
 public:
  // maxSessionMillis: the longest session time-out the server grants (0:
  // its default of 20 ticks, 4 s).
  explicit PrivateZookeeper(const std::string& bindAddress = "127.0.0.1", int maxSessionMillis = 0)
      : dir_("zookeeper") {
    ProcessOptions options;
    if (maxSessionMillis > 0) options.env.push_back({"ZK_MAX_SESSION_TIMEOUT", std::to_string(maxSessionMillis)});
    result_ = runProcess({script(), "start", dir_.path(), bindAddress}, options);
    if (result_.exited && result_.exitStatus == 0) address_ = withoutLineEnd(result_.out);
  }
  ~PrivateZookeeper() {
    resume();
    runProcess({script(), "stop", dir_.path()});
  }
  PrivateZookeeper(const PrivateZookeeper&) = delete;
  PrivateZookeeper& operator=(const PrivateZookeeper&) = delete;

  // "host:port"; empty when the server did not come up.
  const std::string& address() const { return address_; }
  std::string startOutput() const { return result_.out + result_.err + readFile(dir_.path() + "/stdout.log"); }

  // Stops the server's process where it is (its sockets stay open and
  // unanswered), and lets it go on.
  bool freeze() { return signal(SIGSTOP); }
  bool resume() { return signal(SIGCONT); }

 private:
  static std::string script() { return sourceDir() + "/scripts/zk-test-server.sh"; }
  static std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  bool signal(int sig) {
    std::string pid = withoutLineEnd(readFile(dir_.path() + "/pid"));
    return !pid.empty() && kill(static_cast<pid_t>(std::stol(pid)), sig) == 0;
  }

  TempDir dir_;
  ProcessResult result_;
  std::string address_;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_E2E_PRIVATEZOOKEEPER_H_
