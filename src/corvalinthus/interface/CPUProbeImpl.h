// The engine's view of one processor core's figures in a received
// performance report, handed to the manager inside a PerformanceProbeImpl.
// The manager container builds one per CPUProbeMessage of the report from
// the message's fields (core, user, nice, sys, idle, iowait, irq, softirq)
// and returns them unchanged.
//
// Ownership: holds plain numbers only. The manager container creates it,
// puts it into the report's CPU vector and deletes it once
// Manager::onPerformanceProbe has returned.
//
// Threads: built, read and deleted on the thread that delivers the report.
#ifndef CORVALINTHUS_INTERFACE_CPUPROBEIMPL_H_
#define CORVALINTHUS_INTERFACE_CPUPROBEIMPL_H_

#include <cstdint>

#include "corvalinthus/CPUProbe.h"

namespace corvalinthus {
namespace interface {

class CPUProbeImpl : public corvalinthus::CPUProbe {
 public:
  CPUProbeImpl(int32_t core, float user, float nice, float sys, float idle, int64_t iowait, int64_t irq,
               int64_t softirq);
  ~CPUProbeImpl() override;

  int32_t getCore() override;
  float getUser() override;
  float getNice() override;
  float getSys() override;
  float getIdle() override;
  int64_t getIowait() override;
  int64_t getIrq() override;
  int64_t getSoftirq() override;

 private:
  CPUProbeImpl(const CPUProbeImpl&) = delete;
  CPUProbeImpl& operator=(const CPUProbeImpl&) = delete;

  int32_t core;
  // Shares of the interval since the node's previous report.
  float user, nice, sys, idle;
  // Ticks since the reporting node's probe reader was created.
  int64_t iowait, irq, softirq;
};

}  // namespace interface
}  // namespace corvalinthus

#endif  // CORVALINTHUS_INTERFACE_CPUPROBEIMPL_H_
