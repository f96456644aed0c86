// A read-only view of one processor core's figures in a node's performance
// report (one view per core of the reporting node). Implemented by the
// engine, read by the manager.
//
// Ownership and threads: the view belongs to the engine and lives only as
// long as the PerformanceProbe that holds it, that is during the
// Manager::onPerformanceProbe call (see PerformanceProbe.h).
//
// The order of the operations below is the virtual slot order every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_CPUPROBE_H_
#define CORVALINTHUS_CPUPROBE_H_

#include <cstdint>

namespace corvalinthus {

class CPUProbe {
 public:
  CPUProbe();

  // Core index, from 0.
  virtual int32_t getCore() = 0;
  // Shares (0 to 1) of the core's user, nice, system and idle ticks in the
  // interval since the node's previous report, relative to the sum of those
  // four.
  virtual float getUser() = 0;
  virtual float getNice() = 0;
  virtual float getSys() = 0;
  virtual float getIdle() = 0;
  // The core's iowait, irq and softirq ticks since the node's probe reader
  // was created.
  virtual int64_t getIowait() = 0;
  virtual int64_t getIrq() = 0;
  virtual int64_t getSoftirq() = 0;

  virtual ~CPUProbe();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_CPUPROBE_H_
