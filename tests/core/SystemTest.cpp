// Diagnostics: the fatal-signal report of a real crashing child, stack-trace
// frames resolved to source lines in the (position-independent) executable
// and in a shared library, skip counts, addr2line never going through a
// shell, the local address, hex dumps and aligned buffers.
//
// The same test program doubles as the crashing child: when CORVTEST_CHILD
// is set, a static initialiser runs the child's part before GoogleTest starts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/Addr2Line.h"
#include "core/System.h"
#include "support/Environment.h"
#include "support/Process.h"

// Functions with external linkage, so the dynamic symbol table names them in
// traces. Each keeps its call on the line recorded next to it.
const int kLevel3Line = __LINE__ + 1;
void corvtestTraceLevel3(int skip, std::string* out) { *out = core::System::backtrace(skip); }
// Each kLevelNLine takes __LINE__ from the line just before its function, so it names the line of
// that function's single call. Nothing may go between such a constant and its function, or the
// traces and the constants disagree.
const int kLevel2Line = __LINE__ + 1;
void corvtestTraceLevel2(int skip, std::string* out) { corvtestTraceLevel3(skip, out); }
const int kLevel1Line = __LINE__ + 1;
void corvtestTraceLevel1(int skip, std::string* out) { corvtestTraceLevel2(skip, out); }

// Plus three counts this line, the signature and the pointer's declaration, and lands on the
// faulting store. The same keep-adjacent rule holds down to that store.
const int kSegvLine = __LINE__ + 3;
void corvtestCrashBySegv() {
  volatile int* invalid = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(16));
  *invalid = 1;
}

// The "wait" child runs this after installing the handler. The ready line is what the parent waits
// for before it signals, and pause() sleeps until a signal arrives, so only the handler can end
// the process.
void corvtestWaitForSignal() {
  const char ready[] = "ready\n";
  // sizeof counts the terminating NUL, so one byte is taken off. A failed write ends the child
  // with status 3, which the signal tests read as a wrong status.
  if (write(STDOUT_FILENO, ready, sizeof(ready) - 1) < 0) _exit(3);
  for (;;) pause();
}

void recordTrace(void* out) { *static_cast<std::string*>(out) = core::System::backtrace(0); }

namespace {

// readlink writes no terminating NUL and returns -1 on failure, so the end is placed by hand and a
// failure gives an empty path. The buffer keeps one byte spare for that NUL.
std::string selfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  path[n > 0 ? n : 0] = '\0';
  return path;
}

// Child part of the getIP test: a private network namespace with interfaces
// that are never brought up (no packet leaves), printing the answer after
// each step.
void runAddressChild() {
  // Creating a network namespace needs privileges a host may lack. The child then prints a SKIP
  // line with status 0, which GetIPTest turns into a skipped test.
  if (unshare(CLONE_NEWNET) != 0) {
    printf("SKIP unshare\n");
    _exit(0);
  }
  const std::string ip = "/usr/sbin/ip";
  // Each step runs the ip tool directly, with its arguments as a vector. A failing step prints
  // SKIP with the tool's error and ends the child, so every printed answer comes from a fully
  // built setup.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ip);
    corvtest::ProcessResult r = corvtest::runProcess(args);
    if (!r.exited || r.exitStatus != 0) {
      printf("SKIP %s\n", r.err.c_str());
      _exit(0);
    }
  };
  run({"addr", "add", "127.0.0.9/8", "dev", "lo"});
  printf("lo=%s\n", core::System::getIP().c_str());
  run({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  run({"-6", "addr", "add", "fd00::1/64", "dev", "v1"});
  printf("ipv6=%s\n", core::System::getIP().c_str());
  run({"addr", "add", "127.0.0.2/8", "dev", "v0"});
  printf("ipv4=%s\n", core::System::getIP().c_str());
  fflush(stdout);
  _exit(0);
}

// This runs from a static initialiser, before GoogleTest starts, when CORVTEST_CHILD is set. Every
// branch ends in _exit, so the child never runs the suite or static destructors. "segv" and "wait"
// are expected to end inside the handler with status 1; reaching _exit(2) means they did not.
bool runChildIfAsked() {
  const char* mode = getenv("CORVTEST_CHILD");
  if (mode == nullptr) return false;
  std::string m(mode);
  if (m == "segv") {
    core::System::installSignalHandler();
    corvtestCrashBySegv();
  } else if (m == "wait") {
    core::System::installSignalHandler();
    corvtestWaitForSignal();
  } else if (m == "getip") {
    runAddressChild();
  } else if (m == "fatal") {
    // Several threads fail at once; a static object's destructor would say
    // so on standard error if the process were unwound.
    static struct Witness {
      // If this destructor runs, exitOnFatalError unwound the process through a normal exit. The
      // extra "unwound" line would then break FatalErrorTest's exact match on standard error.
      ~Witness() { fprintf(stderr, "unwound\n"); }
    } witness;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Four threads race into exitOnFatalError. The test accepts any of "fatal 0" to "fatal 3"
      // but only one line. The joins are reached only if no call ends the process.
      threads.emplace_back([i] { core::System::exitOnFatalError(nullptr, "fatal " + std::to_string(i)); });
    }
    for (std::thread& t : threads) t.join();
  }
  _exit(2);
}

[[maybe_unused]] const bool kIsChild = runChildIfAsked();

struct SignalCase {
  const char* mode;
  int send;           // signal the parent sends, 0 when the child faults itself
  int number;         // signal number in the report
  const char* frame;  // innermost frame of the program expected in the trace
};

class SignalReportTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalReportTest, ReportsSignalAndTraceThenExitsOne) {
  const SignalCase& c = GetParam();
  corvtest::TempDir dir("signal");
  corvtest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.env.push_back({"CORVTEST_CHILD", c.mode});
  // The child is this same program, told by CORVTEST_CHILD which part to play. Its standard output
  // is read from stdout.txt in the working directory.
  corvtest::ChildProcess child({selfPath()}, options);
  if (c.send != 0) {
    // A signal sent before the handler is installed would kill the child by default action, so the
    // parent waits for the ready line first.
    ASSERT_TRUE(corvtest::waitForText(dir.path() + "/stdout.txt", "ready", std::chrono::seconds(30)));
    child.signal(c.send);
  }
  corvtest::ProcessResult r = child.wait(std::chrono::seconds(60));
  ASSERT_FALSE(r.timedOut);
  // The handler must end the process with exit status 1 rather than re-raise the signal, so the
  // result must be an exit and not a termination by signal.
  EXPECT_TRUE(r.exited) << "killed by signal " << r.termSignal;
  EXPECT_EQ(1, r.exitStatus);

  std::string head = "Caught signal (" + std::to_string(c.number) + ")\nStacktrace:\n";
  ASSERT_EQ(head, r.err.substr(0, head.size())) << r.err;
  // At least one frame must resolve to a line in this file. That needs addresses in the
  // position-independent executable to be resolved.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\\(SystemTest\\.cpp:[0-9]+\\)\n"))) << r.err;
  EXPECT_NE(std::string::npos, r.err.find(std::string("\tat ") + c.frame + " (SystemTest.cpp:")) << r.err;
  // The handler's own frames are not part of the report.
  EXPECT_EQ(std::string::npos, r.err.find("signalHandler")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalReportTest,
                         ::testing::Values(SignalCase{"segv", 0, SIGSEGV, "corvtestCrashBySegv()"},
                                           SignalCase{"wait", SIGTERM, SIGTERM, "corvtestWaitForSignal()"},
                                           SignalCase{"wait", SIGINT, SIGINT, "corvtestWaitForSignal()"}),
                         [](const ::testing::TestParamInfo<SignalCase>& p) {
                           return "Signal" + std::to_string(p.param.number);
                         });

// A trace that is never finished (here addr2line answers nothing, as a
// fault inside the allocator would leave its lock held) does not keep the
// process from ending: the report's header is out and the status is 1.
TEST(SignalReportTest, AHangingTraceStillEndsTheProcessWithStatusOne) {
  corvtest::TempDir dir("hangingtrace");
  std::string pidFile = dir.path() + "/addr2line.pid";
  std::string script = dir.writeFile("addr2line", "#!/bin/sh\necho $$ > " + pidFile +
                                                      "\nexec sleep 120 </dev/null 2>/dev/null\n");
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  const char* path = getenv("PATH");
  corvtest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.env.push_back({"CORVTEST_CHILD", "segv"});
  options.env.push_back({"PATH", dir.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  options.timeout = std::chrono::seconds(60);
  // PATH starts with the temporary directory, so the report's addr2line is the script. The script
  // records its pid and then becomes a 120-second sleep. With a 60-second timeout, a handler that
  // waited for it would time out.
  corvtest::ProcessResult r = corvtest::runProcess({selfPath()}, options);
  std::ifstream pid(pidFile);
  int hanging = 0;
  // After exec the recorded pid is the sleep's, so this kill removes the leftover process. A zero
  // pid means the script never ran and no hang was exercised.
  if (pid >> hanging && hanging > 0) kill(hanging, SIGKILL);
  EXPECT_GT(hanging, 0) << "the stand-in addr2line never ran";
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_TRUE(r.exited) << "killed by signal " << r.termSignal;
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ(0u, r.err.rfind("Caught signal (11)\nStacktrace:\n", 0)) << r.err;
}

// The first failing thread's line is the only one; nothing is unwound.
TEST(FatalErrorTest, OneLineThenExitOneWithoutUnwinding) {
  corvtest::TempDir dir("fatal");
  corvtest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.env.push_back({"CORVTEST_CHILD", "fatal"});
  corvtest::ProcessResult r = corvtest::runProcess({selfPath()}, options);
  ASSERT_TRUE(r.exited) << "killed by signal " << r.termSignal;
  EXPECT_EQ(1, r.exitStatus);
  // regex_match needs the whole of standard error to be a single line. A second thread's message
  // or the "unwound" line both fail it.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("fatal [0-3]\n"))) << r.err;
}

TEST(SignalReportTest, FaultingLineIsTheFirstFrame) {
  corvtest::TempDir dir("segvline");
  corvtest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.env.push_back({"CORVTEST_CHILD", "segv"});
  corvtest::ProcessResult r = corvtest::runProcess({selfPath()}, options);
  // The faulting function at the exact store line must be the first frame, so no frame of the
  // handler may come before it.
  std::string expected =
      "Caught signal (11)\nStacktrace:\n\tat corvtestCrashBySegv() (SystemTest.cpp:" + std::to_string(kSegvLine) +
      ")\n";
  EXPECT_EQ(expected, r.err.substr(0, expected.size())) << r.err;
}

// backtrace(k) drops the trace builder and its k nearest callers.
TEST(BacktraceTest, SkipCountDropsInnermostFrames) {
  struct Case {
    int skip;
    std::string frame;
    int line;
  };
  // This is the demangled parameter list as libstdc++ spells a std::string pointer under its C++11
  // ABI.
  const std::string parameters =
      "(int, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >*)";
  // Skip 0 leaves the function that called backtrace first, at its call line. Each further skip
  // moves the first frame one caller outward; for example, skip 2 starts at corvtestTraceLevel1 on
  // kLevel1Line.
  const Case cases[] = {{0, "corvtestTraceLevel3" + parameters, kLevel3Line},
                        {1, "corvtestTraceLevel2" + parameters, kLevel2Line},
                        {2, "corvtestTraceLevel1" + parameters, kLevel1Line}};
  for (const Case& c : cases) {
    std::string trace;
    corvtestTraceLevel1(c.skip, &trace);
    // Adding one keeps the newline in the first line. An empty trace gives npos + 1 = 0, which
    // yields an empty string.
    std::string first = trace.substr(0, trace.find('\n') + 1);
    EXPECT_EQ("\tat " + c.frame + " (SystemTest.cpp:" + std::to_string(c.line) + ")\n", first)
        << "skip " << c.skip << "\n"
        << trace;
  }
}

TEST(BacktraceTest, EveryLineIsAFrame) {
  std::string trace;
  corvtestTraceLevel1(0, &trace);
  ASSERT_FALSE(trace.empty());
  ASSERT_EQ('\n', trace.back());
  size_t start = 0;
  // The trace ends in a newline, checked above, so find always succeeds inside the loop and start
  // finishes exactly at the size.
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    EXPECT_EQ("\tat ", trace.substr(start, 4)) << trace;
    start = end + 1;
  }
}

// dladdr1 with RTLD_DL_LINKMAP yields the module's link_map, whose l_addr is the load bias. The
// difference is therefore the address as it appears in the file. The function returns 0 when the
// lookup fails.
int64_t moduleRelative(void* code) {
  Dl_info info;
  link_map* module = nullptr;
  if (dladdr1(code, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0) return 0;
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(code) - module->l_addr);
}

// A frame inside a shared library is resolved against that library at its
// module-relative address.
TEST(BacktraceTest, ResolvesFramesInSharedLibrary) {
  std::string path = corvtest::buildDir() + "/tests/libcorvtest_tracelib.so";
  void* library = dlopen(path.c_str(), RTLD_NOW);
  ASSERT_NE(nullptr, library) << dlerror();
  auto callThrough = reinterpret_cast<void (*)(void (*)(void*), void*)>(dlsym(library, "corvtestCallThrough"));
  auto callLine = reinterpret_cast<int (*)()>(dlsym(library, "corvtestCallThroughLine"));
  ASSERT_NE(nullptr, callThrough);
  ASSERT_NE(nullptr, callLine);
  std::string trace;
  callThrough(&recordTrace, &trace);
  // The library reports the line of its call into the callback, so its frame must name that line
  // of TraceLibrary.cpp. The recordTrace frame must resolve in this file.
  EXPECT_NE(std::string::npos,
            trace.find("\tat corvtestCallThrough (TraceLibrary.cpp:" + std::to_string(callLine()) + ")\n"))
      << trace;
  EXPECT_NE(std::string::npos, trace.find("\tat recordTrace(void*) (SystemTest.cpp:")) << trace;
  dlclose(library);
}

// Without line tables a library's frame names the library and the
// module-relative address, which can be resolved later against an unstripped
// copy.
TEST(BacktraceTest, UnresolvedLibraryFrameNamesModuleAndPosition) {
  corvtest::TempDir dir("stripped");
  std::string copy = dir.path() + "/libstripped.so";
  corvtest::ProcessResult r = corvtest::runProcess(
      {"/usr/bin/objcopy", "--strip-debug", corvtest::buildDir() + "/tests/libcorvtest_tracelib.so", copy});
  if (!r.exited || r.exitStatus != 0) GTEST_SKIP() << "objcopy cannot strip here: " << r.err;
  void* library = dlopen(copy.c_str(), RTLD_NOW);
  ASSERT_NE(nullptr, library) << dlerror();
  auto callThrough = reinterpret_cast<void (*)(void (*)(void*), void*)>(dlsym(library, "corvtestCallThrough"));
  ASSERT_NE(nullptr, callThrough);
  std::string trace;
  callThrough(&recordTrace, &trace);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(trace, match, std::regex("\tat corvtestCallThrough \\((.*) pos:([0-9]+)\\)\n")))
      << trace;
  EXPECT_EQ(copy, match[1].str());
  int64_t start = moduleRelative(reinterpret_cast<void*>(callThrough));
  int64_t position = std::stoll(match[2].str());
  // The frame holds a return address inside corvtestCallThrough, so it lies after the function's
  // start. The 256 bytes bound how far into the function the call can sit.
  EXPECT_GT(position, start);
  EXPECT_LT(position, start + 256);
  dlclose(library);
}

TEST(Addr2LineTest, NullFileMeansTheRunningExecutable) {
  core::Addr2Line resolver;
  std::string answer =
      resolver.processFileAlternative(nullptr, moduleRelative(reinterpret_cast<void*>(&corvtestTraceLevel3)));
  EXPECT_EQ("SystemTest.cpp:" + std::to_string(kLevel3Line), answer);
}

TEST(Addr2LineTest, UnknownAddressAnswersUnknown) {
  core::Addr2Line resolver;
  EXPECT_EQ("??:0", resolver.processFileAlternative(nullptr, 0x10));
}

// The file name reaches the tool as one argument: shell syntax in it runs
// nothing, and a real file under such a name is still resolved.
TEST(Addr2LineTest, FileNameWithShellCharactersRunsNothing) {
  corvtest::TempDir dir("addr2line");
  const std::string marker = dir.path() + "/pwned";
  // Each name ends a path in a directory that holds no such file. Each tries a different shell
  // construct to run touch on the marker: a separator, command substitution in both forms, or
  // closing quotes.
  const std::vector<std::string> hostile = {dir.path() + "/x;touch " + marker, dir.path() + "/x$(touch " + marker + ")",
                                            dir.path() + "/x`touch " + marker + "`",
                                            dir.path() + "/x' || touch '" + marker,
                                            dir.path() + "/x\" | touch \"" + marker};
  for (const std::string& name : hostile) {
    core::Addr2Line resolver;
    std::vector<char> file(name.begin(), name.end());
    file.push_back('\0');
    // The file does not exist, so the answer is empty. The failing stat below shows no shell ran
    // the touch.
    EXPECT_EQ("", resolver.processFileAlternative(file.data(), 0x1000)) << name;
    struct stat st;
    EXPECT_NE(0, stat(marker.c_str(), &st)) << "shell ran for " << name;
  }

  // The trace library copied to a directory named with shell characters.
  std::string odd = dir.path() + "/lib;touch pwned $(touch pwned)";
  ASSERT_EQ(0, mkdir(odd.c_str(), 0700));
  std::string copy = odd + "/libtrace.so";
  {
    std::ifstream in(corvtest::buildDir() + "/tests/libcorvtest_tracelib.so", std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  void* library = dlopen(copy.c_str(), RTLD_NOW);
  ASSERT_NE(nullptr, library) << dlerror();
  void* function = dlsym(library, "corvtestCallThroughLine");
  ASSERT_NE(nullptr, function);
  std::vector<char> file(copy.begin(), copy.end());
  file.push_back('\0');
  core::Addr2Line resolver;
  std::string answer = resolver.processFileAlternative(file.data(), moduleRelative(function));
  EXPECT_EQ(0u, answer.find("TraceLibrary.cpp:")) << answer;
  struct stat st;
  EXPECT_NE(0, stat(marker.c_str(), &st));
  EXPECT_NE(0, stat("pwned", &st));
  dlclose(library);
}

TEST(GetIPTest, SkipsLoopbackAndIPv6Interfaces) {
  corvtest::ProcessOptions options;
  options.env.push_back({"CORVTEST_CHILD", "getip"});
  corvtest::ProcessResult r = corvtest::runProcess({selfPath()}, options);
  ASSERT_TRUE(r.exited);
  if (r.out.rfind("SKIP", 0) == 0) GTEST_SKIP() << "no private network namespace here: " << r.out;
  EXPECT_EQ("lo=127.0.0.1\nipv6=127.0.0.1\nipv4=127.0.0.2\n", r.out) << r.err;
}

TEST(HexDumpTest, GroupsAndLineBreaks) {
  char bytes[60];
  for (int i = 0; i < 60; ++i) bytes[i] = static_cast<char>(i);
  bytes[59] = static_cast<char>(0xff);
  std::string first25;
  for (int i = 0; i < 25; ++i) {
    char group[4];
    snprintf(group, sizeof(group), "%02x ", i);
    first25 += group;
  }
  struct Case {
    int off;
    int len;
    std::string expected;
  };
  // Lines hold 25 groups of "xx ". Length 27 from offset 0 gives a full line, a newline, then 0x19
  // and 0x1a. Length 25 ends with the newline, and length 0 gives nothing.
  const Case cases[] = {
      {0, 27, first25 + "\n19 1a "}, {0, 25, first25 + "\n"}, {0, 0, ""}, {58, 2, "3a ff "}, {10, 1, "0a "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, core::System::dumpBufferHexToString(bytes, c.off, c.len)) << c.off << "," << c.len;
  }
  // 51 bytes make two full lines of 25, hence two newlines, and one last group for byte 50,
  // printed as "32 ".
  std::string fifty = core::System::dumpBufferHexToString(bytes, 0, 51);
  EXPECT_EQ(2, std::count(fifty.begin(), fifty.end(), '\n'));
  EXPECT_EQ("32 ", fifty.substr(fifty.size() - 3));

  testing::internal::CaptureStdout();
  core::System::dumpBufferHex(bytes, 0, 27);
  EXPECT_EQ(first25 + "\n19 1a ", testing::internal::GetCapturedStdout());
}

TEST(ArrayTest, CopyAndOverlappingMove) {
  char src[] = "0123456789";
  char dest[11] = {};
  // This copies four bytes from src[2] to dest[1]. dest[0] stays zero and dest[1..4] become
  // "2345".
  core::System::arraycopy(src, 2, dest, 1, 4);
  EXPECT_EQ(0, memcmp(dest,
                      "\0"
                      "2345",
                      5));
  char text[] = "abcdefghij";
  // The overlapping forward move copies "abcdef" from index 0 to index 2, giving "ababcdefij". The
  // next call moves six bytes, "cdefij", from index 4 back to 0, leaving "efij" at the end.
  core::System::arraymove(text, 0, text, 2, 6);
  EXPECT_STREQ("ababcdefij", text);
  core::System::arraymove(text, 4, text, 0, 6);
  EXPECT_STREQ("cdefijefij", text);
}

TEST(AlignedBufferTest, WholePagesPageAligned) {
  const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
  // Sizes round up to whole pages: 1 and one page both give one page, and a page plus one gives
  // two. A size whose rounding overflows an int gives -1, and newAlignedBuffer answers null for
  // it.
  EXPECT_EQ(page, core::System::getAlignedBufferSize(1));
  EXPECT_EQ(page, core::System::getAlignedBufferSize(page));
  EXPECT_EQ(2 * page, core::System::getAlignedBufferSize(page + 1));
  EXPECT_EQ(-1, core::System::getAlignedBufferSize(0x7fffffff));
  char* buffer = core::System::newAlignedBuffer(page + 1);
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer) % static_cast<uintptr_t>(page));
  // Writing two whole pages checks that the buffer covers the rounded size, not just the bytes
  // asked for.
  memset(buffer, 0x5a, static_cast<size_t>(2 * page));
  core::System::freeAlignedBuffer(buffer);
  EXPECT_EQ(nullptr, core::System::newAlignedBuffer(0x7fffffff));
}

}  // namespace
