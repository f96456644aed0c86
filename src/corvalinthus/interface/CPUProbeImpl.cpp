/*
 * Stores the eight figures of one core exactly as they are passed in, and each getter returns its
 * figure unchanged. Nothing is checked, computed or converted, so the shares and tick counts keep
 * whatever meaning the report gave them.
 */
#include "corvalinthus/interface/CPUProbeImpl.h"

namespace corvalinthus {
namespace interface {

CPUProbeImpl::CPUProbeImpl(int32_t core, float user, float nice, float sys, float idle, int64_t iowait,
                           int64_t irq, int64_t softirq)
    : core(core), user(user), nice(nice), sys(sys), idle(idle), iowait(iowait), irq(irq), softirq(softirq) {}

CPUProbeImpl::~CPUProbeImpl() {}

int32_t CPUProbeImpl::getCore() { return core; }
float CPUProbeImpl::getUser() { return user; }
float CPUProbeImpl::getNice() { return nice; }
float CPUProbeImpl::getSys() { return sys; }
float CPUProbeImpl::getIdle() { return idle; }
int64_t CPUProbeImpl::getIowait() { return iowait; }
int64_t CPUProbeImpl::getIrq() { return irq; }
int64_t CPUProbeImpl::getSoftirq() { return softirq; }

}  // namespace interface
}  // namespace corvalinthus
