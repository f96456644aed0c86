// Turns a code address into "file:line" text by running the GNU binutils
// addr2line tool on the module that holds the address. The tool is started
// with an argument vector (never through a shell), so file names are passed
// through untouched whatever characters they contain.
//
// One object is created per resolved frame and deleted right after use; it
// belongs to the calling thread. Different objects may be used on different
// threads at once.
#ifndef CORE_ADDR2LINE_H_
#define CORE_ADDR2LINE_H_

#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

namespace core {

class Addr2Line {
 public:
  // Reads the running executable's path from /proc/self/exe.
  Addr2Line();
  virtual ~Addr2Line();

  // The tool's answer for address (module-relative for position-independent
  // modules) in filename, or in the running executable when filename is
  // null: normally the source base name, ":" and the line; "??:0" when the
  // tool knows nothing; empty when the tool is missing or prints nothing.
  // Line breaks are dropped.
  std::string processFileAlternative(char* filename, int64_t address);
  // The same for several addresses of one module with a single run of the
  // tool: one answer per address, in order.
  std::vector<std::string> processFileAlternative(char* filename, const std::vector<int64_t>& addresses);

 private:
  Addr2Line(const Addr2Line&) = delete;
  Addr2Line& operator=(const Addr2Line&) = delete;

  // Path of the running executable, at most 1023 bytes; empty when the link
  // cannot be read. Owned.
  char* filename;
  // Collects the tool's answer.
  std::stringstream stream;
};

}  // namespace core

#endif  // CORE_ADDR2LINE_H_
