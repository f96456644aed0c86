#include "core/System.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <ifaddrs.h>
#include <link.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/Addr2Line.h"
#include "core/util/Logging.h"

namespace core {

namespace {

// At most this many return addresses are captured per trace.
const int kMaxFrames = 65;
// Bytes per line of a hex dump.
const int kHexBytesPerLine = 25;

// Kernel id of the thread that is writing the fatal-signal report, 0 while
// none is. Lock-free, so the handler may use it.
std::atomic<long> reportingThread(0);

// Time the fatal-signal report has to build its trace before the process
// ends without it.
const unsigned int kTraceSeconds = 5;

// Ends the process when the trace of a fatal signal takes too long (a fault
// inside the allocator leaves its lock held, addr2line may hang).
void onTraceTimeout(int) { _exit(1); }

// write(2) until everything is out; async-signal-safe.
void writeFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// One captured frame on its way into the trace text: either a finished raw
// line, or a function whose location is still to be resolved.
struct Frame {
  std::string text;       // finished line, or the demangled function
  bool resolve = false;   // text is a function; location pending
  std::string module;     // module path as the loader names it
  bool isExecutable = false;
  int64_t address = 0;    // module-relative
  std::string location;
};

// Parses the frame's symbol text, module(name+offset): the function and its
// module-relative address, or the raw symbol text when it has another form.
Frame parseFrame(void* frame, char* symbol, const Dl_info& info, const link_map* module) {
  Frame out;
  std::string text(symbol != nullptr ? symbol : "");
  size_t beginName = text.rfind('(');
  size_t firstPlus = text.find('+');
  size_t endOffset = firstPlus == std::string::npos ? std::string::npos : text.find(')', firstPlus);
  size_t beginOffset = endOffset == std::string::npos ? std::string::npos : text.rfind('+', endOffset);
  if (beginName == std::string::npos || beginOffset == std::string::npos || beginName + 1 >= beginOffset ||
      beginOffset + 1 >= endOffset) {
    out.text = text + "\n";
    return out;
  }
  std::string mangled = text.substr(beginName + 1, beginOffset - beginName - 1);
  std::string offset = text.substr(beginOffset + 1, endOffset - beginOffset - 1);

  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  out.text = (status == 0 && demangled != nullptr) ? demangled : mangled;
  free(demangled);

  // addr2line works in the module's own address space: position-independent
  // executables and shared libraries are mapped at a load bias that is taken
  // off first (the bias is 0 for fixed-address executables).
  uintptr_t address = info.dli_saddr != nullptr
                          ? reinterpret_cast<uintptr_t>(info.dli_saddr) + strtoull(offset.c_str(), nullptr, 0)
                          : reinterpret_cast<uintptr_t>(frame);
  if (module != nullptr) address -= module->l_addr;

  // The program's own frames are resolved against the running executable,
  // whose path dladdr may only know as the command's argv[0].
  out.isExecutable =
      module == nullptr || module->l_prev == nullptr || module->l_name == nullptr || module->l_name[0] == '\0';
  out.module = info.dli_fname != nullptr ? info.dli_fname : "";
  out.address = static_cast<int64_t>(address);
  out.resolve = true;
  return out;
}

// Fills in the location of every pending frame, with one run of the tool per
// module.
void resolveFrames(std::vector<Frame>* frames) {
  std::map<std::pair<bool, std::string>, std::vector<size_t>> byModule;
  for (size_t i = 0; i < frames->size(); ++i) {
    const Frame& f = (*frames)[i];
    if (f.resolve) byModule[std::make_pair(f.isExecutable, f.isExecutable ? std::string() : f.module)].push_back(i);
  }
  for (auto& entry : byModule) {
    std::vector<int64_t> addresses;
    for (size_t i : entry.second) addresses.push_back((*frames)[i].address);
    std::string module = entry.first.second;
    Addr2Line resolver;
    std::vector<std::string> answers =
        resolver.processFileAlternative(entry.first.first ? nullptr : &module[0], addresses);
    for (size_t k = 0; k < entry.second.size(); ++k) (*frames)[entry.second[k]].location = answers[k];
  }
}

// The trace line of a frame: function and location, or the raw text.
std::string describeFrame(const Frame& f) {
  if (!f.resolve) return f.text;
  std::string location = f.location;
  // Nothing known about the address ("??:0"), or its module has symbols but
  // no line tables ("??:?", as current addr2line answers for such modules).
  if (location == "??:0" || location == "??:?") {
    location = f.module + " pos:" + std::to_string(static_cast<unsigned long long>(f.address));
  }
  return f.text + " (" + location + ")\n";
}

}  // namespace

void System::installSignalHandler() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = &System::signalHandler;
  sigemptyset(&action.sa_mask);
  // A fault inside the report must reach the handler again (and end the
  // process through the re-entry guard) instead of being blocked, which
  // would let the kernel kill the process with the signal's default action.
  action.sa_flags = SA_NODEFER;
  const int signals[] = {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM};
  for (int sig : signals) sigaction(sig, &action, nullptr);
}

void System::signalHandler(int sig) {
  long self = syscall(SYS_gettid);
  long expected = 0;
  if (!reportingThread.compare_exchange_strong(expected, self)) {
    // The report itself failed: end at once. Another thread's signal: that
    // thread is reporting and ends the process.
    if (expected == self) _exit(1);
    for (;;) pause();
  }

  char head[64];
  const char prefix[] = "Caught signal (";
  size_t n = 0;
  memcpy(head, prefix, sizeof(prefix) - 1);
  n += sizeof(prefix) - 1;
  char digits[16];
  int d = 0;
  unsigned int value = sig < 0 ? 0u - static_cast<unsigned int>(sig) : static_cast<unsigned int>(sig);
  do {
    digits[d++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (sig < 0) head[n++] = '-';
  while (d > 0) head[n++] = digits[--d];
  const char suffix[] = ")\nStacktrace:\n";
  memcpy(head + n, suffix, sizeof(suffix) - 1);
  n += sizeof(suffix) - 1;
  writeFully(STDERR_FILENO, head, n);

  // Symbolising needs the heap and child processes; it is done anyway, the
  // header above is already out should it fail, and the alarm ends the
  // process should it never return.
  struct sigaction timeout;
  memset(&timeout, 0, sizeof(timeout));
  timeout.sa_handler = &onTraceTimeout;
  sigemptyset(&timeout.sa_mask);
  sigaction(SIGALRM, &timeout, nullptr);
  alarm(kTraceSeconds);
  std::string trace = backtrace(2);
  writeFully(STDERR_FILENO, trace.data(), trace.size());
  _exit(1);
}

void System::exitOnFatalError(log4cxx::LoggerPtr logger, const std::string& message) {
  static std::atomic<bool> ending(false);
  if (ending.exchange(true)) {
    for (;;) pause();
  }
  if (logger) CORV_LOG_ERROR(logger, message);
  std::string line = message + "\n";
  writeFully(STDERR_FILENO, line.data(), line.size());
  _exit(1);
}

std::string System::backtrace(int skipFrames) {
  void* frames[kMaxFrames];
  int count = captureFrames(frames, kMaxFrames, skipFrames + 1);
  return describeFrames(frames, count);
}

int System::captureFrames(void** frames, int max, int skipFrames) {
  void* all[kMaxFrames + 3];
  int count = ::backtrace(all, kMaxFrames + 3);
  if (count <= 0) return 0;
  // Index 0 is normally this function. Sanitizer runtimes put their own
  // wrapper of the platform's backtrace in front of it; skipping counts from
  // this function's frame, wherever it is.
  int self = 0;
  for (int i = 0; i < count && i < 3; ++i) {
    Dl_info info;
    if (dladdr(all[i], &info) != 0 && info.dli_saddr == reinterpret_cast<void*>(&System::captureFrames)) {
      self = i;
      break;
    }
  }
  int taken = 0;
  for (int i = self + skipFrames + 1; i < count && taken < max; ++i) {
    if (i >= 0) frames[taken++] = all[i];
  }
  return taken;
}

std::string System::describeFrames(void* const* frames, int count) {
  if (count <= 0) return "<empty, possibly corrupt>\n";
  char** symbols = backtrace_symbols(frames, count);
  std::vector<Frame> parsed;
  for (int i = 0; i < count; ++i) {
    Dl_info info;
    link_map* module = nullptr;
    if (dladdr1(frames[i], &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0) continue;
    parsed.push_back(parseFrame(frames[i], symbols != nullptr ? symbols[i] : nullptr, info, module));
  }
  free(symbols);
  resolveFrames(&parsed);
  std::string out;
  for (const Frame& f : parsed) {
    out += "\tat ";
    out += describeFrame(f);
  }
  return out;
}

std::string System::getIP() {
  struct ifaddrs* interfaces = nullptr;
  std::string answer = "127.0.0.1";
  if (getifaddrs(&interfaces) != 0) return answer;
  for (struct ifaddrs* it = interfaces; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (it->ifa_name != nullptr && strcmp(it->ifa_name, "lo") == 0) continue;
    char text[INET_ADDRSTRLEN];
    const struct sockaddr_in* address = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) {
      answer = text;
      break;
    }
  }
  freeifaddrs(interfaces);
  return answer;
}

void System::dumpBufferHex(char* buffer, int off, int len) {
  std::string text = dumpBufferHexToString(buffer, off, len);
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

std::string System::dumpBufferHexToString(char* buffer, int off, int len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  if (len <= 0) return out;
  out.reserve(static_cast<size_t>(len) * 3 + static_cast<size_t>(len) / kHexBytesPerLine);
  for (int i = 0; i < len; ++i) {
    unsigned char byte = static_cast<unsigned char>(buffer[off + i]);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
    out.push_back(' ');
    if ((i + 1) % kHexBytesPerLine == 0) out.push_back('\n');
  }
  return out;
}

void System::arraycopy(void* src, int srcPos, void* dest, int destPos, int length) {
  if (length <= 0) return;
  memcpy(static_cast<char*>(dest) + destPos, static_cast<char*>(src) + srcPos, static_cast<size_t>(length));
}

void System::arraymove(void* src, int srcPos, void* dest, int destPos, int length) {
  if (length <= 0) return;
  memmove(static_cast<char*>(dest) + destPos, static_cast<char*>(src) + srcPos, static_cast<size_t>(length));
}

int System::getAlignedBufferSize(int size) {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  if (size <= 0) return 0;
  long long rounded = (static_cast<long long>(size) + page - 1) / page * page;
  // A size whose rounding does not fit an int has no aligned size.
  return rounded > 0x7fffffffLL ? -1 : static_cast<int>(rounded);
}

char* System::newAlignedBuffer(int size) {
  int alignedSize = getAlignedBufferSize(size);
  if (alignedSize < 0) return nullptr;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  void* block = nullptr;
  if (posix_memalign(&block, static_cast<size_t>(page), static_cast<size_t>(alignedSize)) != 0) return nullptr;
  return static_cast<char*>(block);
}

void System::freeAlignedBuffer(char* buffer) { free(buffer); }

}  // namespace core
