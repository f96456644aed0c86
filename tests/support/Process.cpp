/*
 * runProcess forks a child whose standard streams are pipes, writes all the input and closes that
 * pipe. It then polls both output pipes until each reaches end of file or the deadline passes, and
 * only then reaps the child. ChildProcess instead sends the child's output to two files in its
 * directory and reaps it lazily: running() collects the status once with WNOHANG, wait() polls
 * running() every 20 ms, and the destructor kills and reaps a child not yet reaped. Both paths use
 * execChild, which exits with 127 when chdir or exec fails.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvtest {

namespace {

std::vector<char*> toArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child after fork: working directory, environment, then exec.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
    _exit(127);
  }
  for (const auto& kv : options.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
  std::vector<char*> args = toArgv(argv);
  execv(args[0], args.data());
  _exit(127);
}

void fillStatus(int status, ProcessResult* r) {
  if (WIFEXITED(status)) {
    r->exited = true;
    r->exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r->exited = false;
    r->termSignal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  // O_CLOEXEC keeps these pipe ends out of the exec'd program. The three that dup2 copies onto
  // descriptors 0 to 2 lose the flag and survive. Without it, the child would hold the write ends
  // open and the parent's reads would never see end of file.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execChild(argv, options);
  }
  // For the same reason the parent closes its copies of the child's ends: an open write end of
  // outPipe here would stop read() from ever returning 0.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  // SIGPIPE is ignored for the whole process, so writing input to a child that has already exited
  // fails with EPIPE instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  if (!options.standardInput.empty()) {
    ssize_t ignored = write(inPipe[1], options.standardInput.data(), options.standardInput.size());
    (void)ignored;
  }
  close(inPipe[1]);

  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // Counts the output pipes not yet at end of file.
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed. The pipes still open are closed below and waitpid then reaps
    // the child, so r gets termSignal SIGKILL as well as timedOut.
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      // A read error is treated like end of file: the pipe is closed and its fd is set to -1, so
      // poll skips it.
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  fillStatus(status, &r);
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : dir_(options.workingDirectory.empty() ? "." : options.workingDirectory) {
  std::string outPath = dir_ + "/stdout.txt";
  std::string errPath = dir_ + "/stderr.txt";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // These paths were built from dir_ before execChild changes directory. A relative working
    // directory is therefore resolved against the test's own directory, which is where
    // stdoutText() also reads.
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execChild(argv, options);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    fillStatus(status, &result_);
    return false;
  }
  return true;
}

void ChildProcess::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

// A timed-out result keeps exited false and the default status values, but it carries the output
// written so far.
ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ProcessResult r;
      r.timedOut = true;
      r.out = stdoutText();
      r.err = stderrText();
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ProcessResult r = result_;
  r.out = stdoutText();
  r.err = stderrText();
  return r;
}

std::string ChildProcess::stdoutText() const { return readFile(dir_ + "/stdout.txt"); }
std::string ChildProcess::stderrText() const { return readFile(dir_ + "/stderr.txt"); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file is checked before the deadline, so even a zero timeout reads it once.
bool waitForText(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (readFile(path).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace corvtest
