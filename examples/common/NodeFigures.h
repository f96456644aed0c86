// A node's figures as the sample managers print them, read from one of its
// performance reports: the mean busy share of its cores and the bytes its
// interfaces moved since its previous report.
//
// Header only; read during the onPerformanceProbe call that has the report.
#ifndef CORVALINTHUS_EXAMPLES_NODEFIGURES_H_
#define CORVALINTHUS_EXAMPLES_NODEFIGURES_H_

#include <cstdint>
#include <vector>

#include "corvalinthus/PerformanceProbe.h"

namespace sample {

// Percent (0 to 100) of user, nice and system time over all cores; -1 when
// the report has no processor figures.
inline double busyPercent(corvalinthus::PerformanceProbe* probe) {
  std::vector<corvalinthus::CPUProbe*>* cpus = probe->getCPUProbes();
  if (cpus->empty()) return -1;
  double busy = 0;
  for (corvalinthus::CPUProbe* cpu : *cpus) busy += cpu->getUser() + cpu->getNice() + cpu->getSys();
  return 100.0 * busy / static_cast<double>(cpus->size());
}

// Bytes received and sent over all interfaces.
inline int64_t networkBytes(corvalinthus::PerformanceProbe* probe) {
  int64_t bytes = 0;
  for (corvalinthus::NetworkProbe* nic : *probe->getNetworkProbes()) {
    bytes += nic->getReceivedBytes() + nic->getSentBytes();
  }
  return bytes;
}

}  // namespace sample

#endif  // CORVALINTHUS_EXAMPLES_NODEFIGURES_H_
