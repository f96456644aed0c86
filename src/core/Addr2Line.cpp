/*
 * Runs the addr2line tool as a child process with the arguments "-s -e module hex-address…", reads
 * its standard output through a pipe into the member stream, and splits that text into one answer
 * per address by counting line breaks. The constructor records the running executable's path,
 * which is used whenever no module is passed. The single-address form is the batch form with one
 * address, its answer returned as is.
 */
#include "core/Addr2Line.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace core {

namespace {
const size_t kFilenameSize = 1024;
}  // namespace

Addr2Line::Addr2Line() : filename(new char[kFilenameSize]) {
  ssize_t n = readlink("/proc/self/exe", filename, kFilenameSize - 1);
  // readlink adds no terminating NUL and returns -1 on failure, so failure leaves an empty path;
  // the size passed leaves room for the NUL.
  filename[n > 0 ? n : 0] = '\0';
}

Addr2Line::~Addr2Line() { delete[] filename; }

std::string Addr2Line::processFileAlternative(char* file, int64_t address) {
  std::vector<std::string> lines = processFileAlternative(file, std::vector<int64_t>(1, address));
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

std::vector<std::string> Addr2Line::processFileAlternative(char* file, const std::vector<int64_t>& addresses) {
  std::vector<std::string> answers(addresses.size());
  if (addresses.empty()) return answers;
  std::vector<std::string> hexAddresses;
  hexAddresses.reserve(addresses.size());
  for (int64_t address : addresses) {
    char hex[32];
    // Negative addresses print as their 64-bit two's complement, e.g. -1 becomes ffffffffffffffff.
    snprintf(hex, sizeof(hex), "%" PRIx64, static_cast<uint64_t>(address));
    hexAddresses.push_back(hex);
  }
  std::vector<char*> argv = {const_cast<char*>("addr2line"), const_cast<char*>("-s"), const_cast<char*>("-e"),
                             file != nullptr ? file : filename};
  // hexAddresses is not changed after this, so these pointers stay valid through the spawn.
  for (std::string& hex : hexAddresses) argv.push_back(&hex[0]);
  argv.push_back(nullptr);

  // Close-on-exec keeps the pipe out of programs that other threads start
  // meanwhile; dup2 in the child clears the flag on its standard output.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return answers;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The tool's complaints (missing file, bad format) are not part of a trace.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read below never sees end-of-file and blocks after the
  // child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return answers;
  }

  char chunk[512];
  for (;;) {
    ssize_t n = read(fds[0], chunk, sizeof(chunk));
    if (n > 0) {
      stream.write(chunk, n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  // Reaps the child so that no zombie is left behind.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }

  // The tool answers one line per address, in order.
  std::string answer = stream.str();
  // Empties the stream so that the next call on this object starts clean.
  stream.str(std::string());
  size_t line = 0;
  for (char c : answer) {
    if (c == '\n') {
      ++line;
    } else if (line < answers.size()) {
      answers[line].push_back(c);
    }
  }
  return answers;
}

}  // namespace core
