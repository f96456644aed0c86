// Per-core processor load for the node's performance reports. Each report()
// reads one sample of the kernel's per-core tick counters ("cpuN" lines of
// the stat file) and appends one CPUProbeMessage per listed core: the shares
// of user, nice, system and idle ticks among the ticks that core spent since
// the previous report, and its iowait, irq and softirq ticks since the core
// was first seen by this reader. A core without ticks in the interval, or
// seen for the first time, reports zero shares.
//
// The node creates one reader at construction (a reader that cannot find
// the per-core lines throws, which ends the node's start) and deletes it in
// its destructor. The reader keeps the stat file open for its whole life and
// seeks straight to the remembered position of the first per-core line.
//
// Cores are matched by the number in their line, never by position: a core
// that is offline is simply not listed and gets no entry, and its neighbours
// keep their own references. Counters are 64 bits wide (the kernel's are;
// 32-bit copies overflow after months of uptime). A counter that goes
// backwards never yields a negative value: the core reports zero shares for
// that interval, and a lowered iowait/irq/softirq count becomes the new base.
//
// Threads: the node's performance timer is the only caller and its reports
// never overlap. report() also takes an internal mutex, so a caller that
// breaks this rule gets serialised reports rather than torn samples.
#ifndef CORVALINTHUS_UTILS_CPUPROBEREADER_H_
#define CORVALINTHUS_UTILS_CPUPROBEREADER_H_

#include <stdint.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ControlMessage.pb.h"
#include "core/lang/Lock.h"

namespace corvalinthus {
namespace utils {

class CPUProbeReader {
 public:
  // Reads the reference sample. `path` and `cores` (the configured processor
  // count; lines of higher numbers are ignored) are fixed here so tests can
  // feed a fixture file. Throws core::lang::RuntimeException* when no
  // per-core line can be found after 102 attempts 1 ms apart.
  explicit CPUProbeReader(const std::string& path = "/proc/stat",
                          int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
  ~CPUProbeReader();

  // Appends one CPUProbeMessage per core listed in a fresh sample, in core
  // order, and makes that sample the reference of the next report. Appends
  // nothing when the per-core lines are not at the remembered position (the
  // position is found again for the next report).
  void report(PerformanceProbeMessage* message);

 private:
  // One core's counters, in the file's column order.
  struct Ticks {
    int64_t user = 0, nice = 0, sys = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    // The ticks the shares are taken of.
    int64_t totalTicks() const { return user + nice + sys + idle; }
  };

  CPUProbeReader(const CPUProbeReader&) = delete;
  CPUProbeReader& operator=(const CPUProbeReader&) = delete;

  // Reads the per-core lines that start at filePos into sample; listed[i]
  // tells whether core i had a line. False (after resetStat) when the text
  // at filePos is not a per-core line.
  bool updateStat(std::vector<Ticks>* sample, std::vector<bool>* listed) REQUIRES(reportLock);
  // Reopens the file and remembers where the line after the sum line starts.
  void resetStat() REQUIRES(reportLock);
  // "cpuN" followed by seven counters; false for anything else.
  static bool parseCoreLine(const std::string& line, int* core, Ticks* ticks);

  const std::string path;
  const int cores;
  std::ifstream file GUARDED_BY(reportLock);
  std::streamoff filePos GUARDED_BY(reportLock);  // -1 until a sum line has been read

  std::vector<Ticks> current GUARDED_BY(reportLock);  // the latest sample
  std::vector<bool> listed GUARDED_BY(reportLock);    // which cores the latest sample listed
  // Per core, the sample the shares are measured from: the last one that
  // listed it. Its iowait, irq and softirq fields are unused.
  std::vector<Ticks> last GUARDED_BY(reportLock);
  // Per core, the iowait, irq and softirq counts the reported ones count
  // from: those of the core's first sample, lowered when a count drops.
  std::vector<Ticks> base GUARDED_BY(reportLock);
  std::vector<bool> known GUARDED_BY(reportLock);  // the core has a reference sample

  core::lang::Lock reportLock;  // serialises misused concurrent reports
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_CPUPROBEREADER_H_
