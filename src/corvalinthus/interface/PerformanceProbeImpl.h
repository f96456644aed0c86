// The engine's view of one received performance report, handed to
// Manager::onPerformanceProbe on the manager's node. The manager container
// builds it from the PerformanceProbeMessage: the message's timestamp and
// nodeId, and three new vectors holding one CPUProbeImpl, NetworkProbeImpl
// and SliceProbeImpl per CPU, network and slice entry of the message, in
// message order (a vector is empty when the message has no such entry).
//
// Ownership: the view owns only its copy of the node's name, looked up in
// the Directory by node id when the view is built ("" when the id is
// unknown or there is no directory). The vectors and the probes in them are
// the manager container's: it deletes every probe, the three vectors and
// the view once Manager::onPerformanceProbe has returned. The message (into
// which the network and slice views point) is the container's caller's,
// which frees it after the container has returned.
//
// Threads: built, read and deleted on the thread that delivers the report,
// under the read side of the node's manager lock.
#ifndef CORVALINTHUS_INTERFACE_PERFORMANCEPROBEIMPL_H_
#define CORVALINTHUS_INTERFACE_PERFORMANCEPROBEIMPL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvalinthus/PerformanceProbe.h"

namespace corvalinthus {
namespace interface {

class PerformanceProbeImpl : public corvalinthus::PerformanceProbe {
 public:
  // Keeps the three vector pointers (none may be null) without taking them.
  PerformanceProbeImpl(int64_t timestamp, int nodeId, std::vector<CPUProbe*>* cpuProbes,
                       std::vector<NetworkProbe*>* networkProbes, std::vector<SliceProbe*>* sliceProbes);
  ~PerformanceProbeImpl() override;

  int64_t getTimestamp() override;
  char* getNodeName() override;
  int getNodeId() override;
  std::vector<CPUProbe*>* getCPUProbes() override;
  std::vector<NetworkProbe*>* getNetworkProbes() override;
  std::vector<SliceProbe*>* getSliceProbes() override;

 private:
  PerformanceProbeImpl(const PerformanceProbeImpl&) = delete;
  PerformanceProbeImpl& operator=(const PerformanceProbeImpl&) = delete;

  int64_t timestamp;
  // The copy getNodeName hands out; the directory's entry may change while
  // the manager reads the view.
  std::string nodeName;
  int nodeId;
  std::vector<CPUProbe*>* cpuProbes;
  std::vector<NetworkProbe*>* networkProbes;
  std::vector<SliceProbe*>* sliceProbes;
};

}  // namespace interface
}  // namespace corvalinthus

#endif  // CORVALINTHUS_INTERFACE_PERFORMANCEPROBEIMPL_H_
