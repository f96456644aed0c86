// Reads the decimal counters of the kernel's statistics files for the probe
// readers. Stateless; any thread.
#ifndef CORVALINTHUS_UTILS_PROBECOUNTER_H_
#define CORVALINTHUS_UTILS_PROBECOUNTER_H_

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <limits>

namespace corvalinthus {
namespace utils {

inline bool isProbeBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isProbeDigit(char c) { return c >= '0' && c <= '9'; }

// Skips blanks (never a line feed) and reads one unsigned decimal, saturated
// at the largest int64 so that differences of two counters cannot overflow.
// False, with *cursor unchanged, when no digit follows the blanks. The text
// must end in a NUL or a non-digit.
inline bool readProbeCounter(const char** cursor, int64_t* value) {
  const char* p = *cursor;
  while (isProbeBlank(*p)) ++p;
  if (!isProbeDigit(*p)) return false;
  errno = 0;
  char* end;
  unsigned long long v = strtoull(p, &end, 10);
  const unsigned long long max = std::numeric_limits<int64_t>::max();
  *value = static_cast<int64_t>((errno == ERANGE || v > max) ? max : v);
  *cursor = end;
  return true;
}

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_PROBECOUNTER_H_
