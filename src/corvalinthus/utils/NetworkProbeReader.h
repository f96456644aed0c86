// Per-interface network traffic for the node's performance reports. Each
// report() reads the kernel's interface table (the 16 receive and transmit
// counters of every interface line) and appends one NetworkProbeMessage per
// interface, in file order, whose 16 values are the counters' growth since
// the previous report. An interface's first report sends 16 zeros.
//
// A counter that went backwards (reset or wrap) repeats the previous
// interval's growth of that counter instead; a value is never negative. The
// file is read with one read of at most kReadLimit bytes; a line that the
// limit cuts off is ignored, as are lines without a name and 16 counters.
//
// The node creates one reader at construction and deletes it in its
// destructor; the reader owns the per-interface records and opens the file
// anew at each report.
//
// Threads: the node's performance timer is the only caller and its reports
// never overlap. report() also takes an internal mutex, so a caller that
// breaks this rule gets serialised reports rather than torn records.
#ifndef CORVALINTHUS_UTILS_NETWORKPROBEREADER_H_
#define CORVALINTHUS_UTILS_NETWORKPROBEREADER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "ControlMessage.pb.h"
#include "core/lang/Lock.h"

namespace corvalinthus {
namespace utils {

class NetworkProbeReader {
 public:
  static constexpr int kValues = 16;
  static constexpr size_t kReadLimit = 4096;

  // `path` is fixed here so tests can feed a fixture file.
  explicit NetworkProbeReader(const std::string& path = "/proc/self/net/dev");
  virtual ~NetworkProbeReader();

  // Appends one NetworkProbeMessage per interface line; none when the file
  // cannot be read or lacks its "compressed" header.
  void report(PerformanceProbeMessage* message);

 private:
  // What one interface's next values are computed from.
  struct DataRecord {
    int64_t currentValues[kValues] = {};  // the counters at the last report
    int64_t previousDiff[kValues] = {};   // their growth in that report, never negative
    bool sampled = false;                 // currentValues hold a real reading
  };

  NetworkProbeReader(const NetworkProbeReader&) = delete;
  NetworkProbeReader& operator=(const NetworkProbeReader&) = delete;

  // One interface line [line, end) without its line feed.
  void reportLine(const char* line, const char* end, PerformanceProbeMessage* message) REQUIRES(reportLock);

  const std::string path;
  std::map<std::string, DataRecord> dataRecordNICMap GUARDED_BY(reportLock);  // by interface name
  core::lang::Lock reportLock;  // serialises misused concurrent reports
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_NETWORKPROBEREADER_H_
