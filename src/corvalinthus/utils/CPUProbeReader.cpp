/*
 * Turns /proc/stat-style text into per-core load reports. The constructor finds the offset of the
 * first per-core line and keeps a reference sample. Each report() seeks back to that offset,
 * rereads the per-core lines, compares them with the references, updates the references, and finds
 * the offset again whenever the layout no longer matches.
 */
#include "corvalinthus/utils/CPUProbeReader.h"

#include "core/lang/Guard.h"
#include "core/lang/RuntimeException.h"
#include "core/lang/Thread.h"
#include "corvalinthus/utils/ProbeCounter.h"

namespace corvalinthus {
namespace utils {

namespace {

// A failed read is followed by a 1 ms sleep, so the constructor reads up to 102 times and sleeps
// 101 times before it throws.
const int kPositionAttempts = 102;

}  // namespace

CPUProbeReader::CPUProbeReader(const std::string& path, int cores)
    : path(path),
      cores(cores > 0 ? cores : 1),
      filePos(-1),
      current(this->cores),
      listed(this->cores, false),
      last(this->cores),
      base(this->cores),
      known(this->cores, false) {
  resetStat();
  // The loop counts from 1 and checks only after a read fails, so the throw comes after the 102nd
  // failed read.
  for (int attempt = 1; !updateStat(&current, &listed); ++attempt) {
    if (attempt == kPositionAttempts) {
      throw new core::lang::RuntimeException(
          "CPUProbe cannot get the right position. Have a look in '/proc/stat'.");
    }
    core::lang::Thread::sleep(1);
  }
  // Only cores listed in the first good sample get a reference here; any other core gets its
  // reference in report() when it first shows up.
  for (int i = 0; i < this->cores; ++i) {
    if (listed[i]) {
      last[i] = base[i] = current[i];
      known[i] = true;
    }
  }
}

CPUProbeReader::~CPUProbeReader() {}

void CPUProbeReader::resetStat() {
  if (file.is_open()) file.close();
  // Resets the error flags left by earlier reads so the reopened stream can be read.
  file.clear();
  file.open(path);
  std::string sumLine;
  // The first line is the sum line; tellg after it is the offset of the first per-core line. If
  // the file can't be opened or is empty, the offset is -1 and the next updateStat starts over.
  filePos = std::getline(file, sumLine) ? static_cast<std::streamoff>(file.tellg()) : -1;
}

bool CPUProbeReader::parseCoreLine(const std::string& line, int* core, Ticks* ticks) {
  if (line.compare(0, 3, "cpu") != 0) return false;
  const char* p = line.c_str() + 3;
  // At most nine digits, so the number fits an int.
  int number = 0, digits = 0;
  // For "cpu3 10 20 ...", this gives core 3 with p at the blank. A tenth digit stops the loop on a
  // digit, so the blank check rejects the line. So does the sum line "cpu  ...", which has no
  // digits.
  for (; isProbeDigit(*p) && digits < 9; ++p, ++digits) number = number * 10 + (*p - '0');
  if (digits == 0 || !isProbeBlank(*p)) return false;
  int64_t* fields[] = {&ticks->user, &ticks->nice,   &ticks->sys,    &ticks->idle,
                       &ticks->iowait, &ticks->irq, &ticks->softirq};
  for (int64_t* field : fields) {
    if (!readProbeCounter(&p, field)) return false;
  }
  *core = number;
  return true;
}

bool CPUProbeReader::updateStat(std::vector<Ticks>* sample, std::vector<bool>* listed) {
  listed->assign(cores, false);
  if (filePos < 0) {
    resetStat();
    return false;
  }
  // The last pass ended at end of file or on a failed getline, which sets failbit; without clear()
  // the seekg and getline below would fail.
  file.clear();
  file.seekg(filePos);
  std::string line;
  bool positioned = false;
  // The per-core lines follow the sum line; the first other line ends them.
  while (std::getline(file, line) && line.compare(0, 3, "cpu") == 0) {
    int core;
    Ticks ticks;
    bool parsed = parseCoreLine(line, &core, &ticks);
    // Only the first line must parse, to prove the offset is still right; later "cpu" lines that
    // don't parse are skipped.
    if (!positioned && !parsed) break;
    positioned = true;
    // Lines numbered at or above the configured count are dropped, so the vectors are never
    // indexed out of range.
    if (parsed && core < cores) {
      (*sample)[core] = ticks;
      (*listed)[core] = true;
    }
  }
  if (!positioned) {
    resetStat();
    return false;
  }
  return true;
}

void CPUProbeReader::report(PerformanceProbeMessage* message) {
  core::lang::Guard<core::lang::Lock> guard(reportLock);
  if (!updateStat(&current, &listed)) return;
  for (int i = 0; i < cores; ++i) {
    if (!listed[i]) continue;
    const Ticks& now = current[i];
    if (!known[i]) {
      // A core seen for the first time has no interval yet.
      last[i] = base[i] = now;
      known[i] = true;
    }
    Ticks& ref = last[i];
    Ticks& from = base[i];

    CPUProbeMessage* probe = message->add_cpuprobemessage();
    probe->set_core(i);
    bool backwards = now.user < ref.user || now.nice < ref.nice || now.sys < ref.sys ||
                     now.idle < ref.idle;
    // Example: ref user 100, idle 900; now user 150, idle 1000, nice and sys unchanged. elapsed is
    // 150, so user is 50/150 ≈ 0.33 and idle is 100/150 ≈ 0.67.
    int64_t elapsed = now.totalTicks() - ref.totalTicks();
    if (backwards || elapsed == 0) {
      probe->set_user(0);
      probe->set_nice(0);
      probe->set_sys(0);
      probe->set_idle(0);
    } else {
      double total = static_cast<double>(elapsed);
      probe->set_user(static_cast<float>((now.user - ref.user) / total));
      probe->set_nice(static_cast<float>((now.nice - ref.nice) / total));
      probe->set_sys(static_cast<float>((now.sys - ref.sys) / total));
      probe->set_idle(static_cast<float>((now.idle - ref.idle) / total));
    }
    // iowait may drop on an idle core (the kernel says so), and any counter
    // drops when it is reset: count from the lower value on.
    if (now.iowait < from.iowait) from.iowait = now.iowait;
    if (now.irq < from.irq) from.irq = now.irq;
    if (now.softirq < from.softirq) from.softirq = now.softirq;
    probe->set_iowait(now.iowait - from.iowait);
    probe->set_irq(now.irq - from.irq);
    probe->set_softirq(now.softirq - from.softirq);

    // Only the four share counters move forward; iowait, irq and softirq keep counting from base.
    ref.user = now.user;
    ref.nice = now.nice;
    ref.sys = now.sys;
    ref.idle = now.idle;
  }
}

}  // namespace utils
}  // namespace corvalinthus
