// Process-level utilities of the core library: the fatal-signal handler,
// symbolised stack traces, the local IPv4 address, hex dumps, byte copies and
// page-aligned buffers. Class operations only; no state. backtrace() and
// getIP() may run on any thread at once; the signal handler runs on the
// thread that received the signal.
#ifndef CORE_SYSTEM_H_
#define CORE_SYSTEM_H_

#include <log4cxx/logger.h>

#include <string>

namespace core {

class System {
 public:
  // Installs signalHandler for SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV and
  // SIGTERM, in this order.
  static void installSignalHandler();
  // "Caught signal (N)\nStacktrace:\n" + trace on standard error, then exit 1.
  // An alarm armed before the trace is built ends the process with status 1
  // should building it hang.
  static void signalHandler(int sig);
  // Ends the process with exit status 1 after `message` has gone to `logger`
  // at ERROR and to standard error. For faults after which the process must
  // not go on (an operator's exception while it processes, an exception that
  // reaches a pool thread's loop): nothing is unwound, no lock is released
  // and no static destructor runs under threads that still use what it
  // destroys. The log's appenders write through, so the line is in the log
  // once the process is gone. Any thread; when several threads fail at once
  // only the first one's line is written and the others wait for the end.
  [[noreturn]] static void exitOnFatalError(log4cxx::LoggerPtr logger, const std::string& message);
  // Stack-trace text of the calling thread without the innermost
  // skipFrames + 1 frames: "\tat " + function + " (" + location + ")\n" each.
  __attribute__((noinline)) static std::string backtrace(int skipFrames);
  // The two halves of backtrace, for a trace that may never be read: the
  // return addresses of the calling thread without the innermost
  // skipFrames + 1 (this function and its skipFrames nearest callers), at
  // most max of them, into frames; returns their count. Cheap: no child
  // process, no allocation. Never inlined, so that its own frame is there
  // to skip.
  __attribute__((noinline)) static int captureFrames(void** frames, int max, int skipFrames);
  // The trace text of frames that captureFrames took (in this process,
  // while their modules are still loaded); runs addr2line.
  static std::string describeFrames(void* const* frames, int count);
  // First IPv4 address of an interface not named "lo"; else "127.0.0.1".
  static std::string getIP();
  static void dumpBufferHex(char* buffer, int off, int len);
  static std::string dumpBufferHexToString(char* buffer, int off, int len);
  static void arraycopy(void* src, int srcPos, void* dest, int destPos, int length);
  static void arraymove(void* src, int srcPos, void* dest, int destPos, int length);
  // size rounded up to whole memory pages; -1 when that does not fit an int.
  static int getAlignedBufferSize(int size);
  static char* newAlignedBuffer(int size);
  static void freeAlignedBuffer(char* buffer);
};

}  // namespace core

#endif  // CORE_SYSTEM_H_
