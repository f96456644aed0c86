// Runs programs for black-box tests: a child process with its own argument
// vector (never a shell), its own working directory and extra environment,
// whose standard output and standard error are captured separately.
//
// runProcess() waits for the child; ChildProcess keeps a long-running child
// (a node) and lets a test wait for a line in a file it writes, then stop it.
// Neither is thread-safe; one test thread owns each object.
#ifndef CORVALINTHUS_TESTS_SUPPORT_PROCESS_H_
#define CORVALINTHUS_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace corvtest {

struct ProcessOptions {
  std::string workingDirectory;                              // empty: inherit
  std::vector<std::pair<std::string, std::string>> env;      // added/overridden
  std::string standardInput;                                 // written, then closed
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // then SIGKILL
};

struct ProcessResult {
  bool exited = false;   // ended through exit(); false when killed by a signal
  int exitStatus = -1;   // valid when exited
  int termSignal = 0;    // valid when !exited
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv and waits for it to end.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const ProcessOptions& options = ProcessOptions());

// A child left running; its output goes to files in its working directory
// ("stdout.txt", "stderr.txt"). The destructor kills it if it still runs.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends sig; returns at once.
  void signal(int sig);
  // Waits up to timeout for the child to end; returns its result (captured
  // output read from the files). timedOut is set when it did not end.
  ProcessResult wait(std::chrono::milliseconds timeout);
  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
  bool reaped_ = false;
  ProcessResult result_;
};

// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& path);

// Polls path until it contains needle or the timeout passes.
bool waitForText(const std::string& path, const std::string& needle,
                 std::chrono::milliseconds timeout);

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_PROCESS_H_
