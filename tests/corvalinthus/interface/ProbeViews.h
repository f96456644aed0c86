// A node's performance report as the manager container hands it to a
// manager: the engine's probe views over a received PerformanceProbeMessage,
// built entry by entry in message order (CPU, network, slice), and deleted
// with the three vectors when the object goes. Views may also be added by
// hand. The message must outlive the object: the network and slice views
// point into it. One thread.
#ifndef CORVALINTHUS_TESTS_INTERFACE_PROBEVIEWS_H_
#define CORVALINTHUS_TESTS_INTERFACE_PROBEVIEWS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ControlMessage.pb.h"
#include "corvalinthus/interface/CPUProbeImpl.h"
#include "corvalinthus/interface/NetworkProbeImpl.h"
#include "corvalinthus/interface/PerformanceProbeImpl.h"
#include "corvalinthus/interface/SliceProbeImpl.h"

namespace corvtest {

class ProbeViews {
 public:
  // An empty report; fill the vectors by hand.
  ProbeViews(int64_t timestamp, int nodeId) : report(timestamp, nodeId, &cpus, &nics, &slices) {}

  explicit ProbeViews(PerformanceProbeMessage* message) : ProbeViews(message->timestamp(), message->nodeid()) {
    using namespace corvalinthus::interface;
    for (const CPUProbeMessage& m : message->cpuprobemessage()) {
      cpus.push_back(new CPUProbeImpl(m.core(), m.user(), m.nice(), m.sys(), m.idle(), m.iowait(), m.irq(),
                                      m.softirq()));
    }
    for (NetworkProbeMessage& m : *message->mutable_networkprobemessage()) {
      NetworkProbeImpl* nic = new NetworkProbeImpl();
      nics.push_back(nic);
      nic->setNicName(&(*m.mutable_nicname())[0]);
      for (int i = 0; i < m.value_size(); ++i) nic->setValue(i, m.value(i));
    }
    for (SliceProbeMessage& m : *message->mutable_sliceprobemessage()) {
      std::string* payload = m.mutable_custompayload();
      slices.push_back(new SliceProbeImpl(m.operatorid(), m.sliceid(), m.sliceuid(), m.datavolumein(),
                                          m.eventcountin(), m.datavolumeout(), m.eventcountout(),
                                          m.eventcountproc(), m.statesize(), m.processingtime(),
                                          m.queueitemcount(), m.queuesize(), m.queuetimestamp(), &(*payload)[0],
                                          static_cast<int>(payload->size())));
    }
  }

  ~ProbeViews() {
    for (corvalinthus::CPUProbe* p : cpus) delete p;
    for (corvalinthus::NetworkProbe* p : nics) delete p;
    for (corvalinthus::SliceProbe* p : slices) delete p;
  }

  ProbeViews(const ProbeViews&) = delete;
  ProbeViews& operator=(const ProbeViews&) = delete;

  std::vector<corvalinthus::CPUProbe*> cpus;
  std::vector<corvalinthus::NetworkProbe*> nics;
  std::vector<corvalinthus::SliceProbe*> slices;
  corvalinthus::interface::PerformanceProbeImpl report;  // over the three vectors
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_INTERFACE_PROBEVIEWS_H_
