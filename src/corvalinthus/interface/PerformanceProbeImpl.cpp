/*
 * Builds the report view from its arguments and looks up the node's name once, when the view is
 * built. Each getter then returns a stored value unchanged. The destructor deletes none of the
 * vectors or probes it was given.
 */
#include "corvalinthus/interface/PerformanceProbeImpl.h"

#include "corvalinthus/Directory.h"

namespace corvalinthus {
namespace interface {

namespace {

// Gives an empty name when there is no Directory instance, and otherwise whatever the directory
// returns for this id.
std::string nodeNameOf(int nodeId) {
  Directory* directory = Directory::getInstance();
  return directory == nullptr ? std::string() : directory->getNodeName(nodeId);
}

}  // namespace

PerformanceProbeImpl::PerformanceProbeImpl(int64_t timestamp, int nodeId, std::vector<CPUProbe*>* cpuProbes,
                                           std::vector<NetworkProbe*>* networkProbes,
                                           std::vector<SliceProbe*>* sliceProbes)
    : timestamp(timestamp),
      nodeName(nodeNameOf(nodeId)),
      nodeId(nodeId),
      cpuProbes(cpuProbes),
      networkProbes(networkProbes),
      sliceProbes(sliceProbes) {}

PerformanceProbeImpl::~PerformanceProbeImpl() {}

int64_t PerformanceProbeImpl::getTimestamp() { return timestamp; }
// Points into the view's own string, which is never changed. The pointer stays valid and
// zero-terminated while the view lives, and for an empty name it points at the terminating zero.
char* PerformanceProbeImpl::getNodeName() { return &nodeName[0]; }
int PerformanceProbeImpl::getNodeId() { return nodeId; }
std::vector<CPUProbe*>* PerformanceProbeImpl::getCPUProbes() { return cpuProbes; }
std::vector<NetworkProbe*>* PerformanceProbeImpl::getNetworkProbes() { return networkProbes; }
std::vector<SliceProbe*>* PerformanceProbeImpl::getSliceProbes() { return sliceProbes; }

}  // namespace interface
}  // namespace corvalinthus
