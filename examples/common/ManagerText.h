// Small text helpers of the sample managers: a possibly null engine text as
// a string, an outcome text of several lines as one, a line printed on
// standard output at once (lines of different threads never mix), and the
// folder a plug-in library was loaded from.
//
// Header only; every function may be called from any thread.
#ifndef CORVALINTHUS_EXAMPLES_MANAGERTEXT_H_
#define CORVALINTHUS_EXAMPLES_MANAGERTEXT_H_

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace sample {

inline std::string text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// The completions of an outcome text (one a line) joined by " / ".
inline std::string oneLine(std::string s) {
  for (size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at)) s.replace(at, 1, " / ");
  return s;
}

inline void say(const std::string& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

// The folder of the library that holds `address`: pass the address of
// something with internal linkage in the library's own source (a symbol
// that other libraries export too could resolve to theirs). "." when it
// cannot be told.
inline std::string folderOf(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace sample

#endif  // CORVALINTHUS_EXAMPLES_MANAGERTEXT_H_
