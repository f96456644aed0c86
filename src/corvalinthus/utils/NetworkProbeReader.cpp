#include "corvalinthus/utils/NetworkProbeReader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/lang/Guard.h"
#include "corvalinthus/utils/ProbeCounter.h"

namespace corvalinthus {
namespace utils {

NetworkProbeReader::NetworkProbeReader(const std::string& path) : path(path) {}

NetworkProbeReader::~NetworkProbeReader() {}

void NetworkProbeReader::report(PerformanceProbeMessage* message) {
  core::lang::Guard<core::lang::Lock> guard(reportLock);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[kReadLimit + 1];  // room for the terminating NUL
  ssize_t n;
  do {
    n = read(fd, buffer, kReadLimit);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return;
  buffer[n] = '\0';
  const char* end = buffer + n;

  // The interface lines follow the second header line, the one that names
  // the "compressed" columns.
  const char* header = strstr(buffer, "compressed");
  if (header == nullptr) return;
  const char* line = static_cast<const char*>(memchr(header, '\n', end - header));
  if (line == nullptr) return;
  ++line;
  while (line < end) {
    const char* eol = static_cast<const char*>(memchr(line, '\n', end - line));
    // A line without its line feed was cut by the read limit: its last
    // counter may be cut too.
    if (eol == nullptr) break;
    reportLine(line, eol, message);
    line = eol + 1;
  }
}

void NetworkProbeReader::reportLine(const char* line, const char* end,
                                    PerformanceProbeMessage* message) {
  const char* colon = static_cast<const char*>(memchr(line, ':', end - line));
  if (colon == nullptr) return;
  const char* nameStart = line;
  const char* nameEnd = colon;
  while (nameStart < nameEnd && isProbeBlank(*nameStart)) ++nameStart;
  while (nameEnd > nameStart && isProbeBlank(nameEnd[-1])) --nameEnd;
  if (nameStart == nameEnd) return;

  // Counters may follow the colon without a blank once they are wide.
  int64_t values[kValues];
  const char* p = colon + 1;
  for (int64_t& value : values) {
    if (!readProbeCounter(&p, &value)) return;
  }

  NetworkProbeMessage* probe = message->add_networkprobemessage();
  probe->set_nicname(std::string(nameStart, nameEnd));
  DataRecord& record = dataRecordNICMap[probe->nicname()];
  for (int i = 0; i < kValues; ++i) {
    int64_t diff = values[i] - record.currentValues[i];
    record.currentValues[i] = values[i];
    if (!record.sampled) {
      probe->add_value(0);
    } else if (diff >= 0) {
      probe->add_value(diff);
      record.previousDiff[i] = diff;
    } else {
      probe->add_value(record.previousDiff[i]);
    }
  }
  record.sampled = true;
}

}  // namespace utils
}  // namespace corvalinthus
