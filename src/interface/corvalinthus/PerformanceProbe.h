// A read-only view of one performance report of a node, handed to
// Manager::onPerformanceProbe. Implemented by the engine, read by the
// manager.
//
// Ownership: the report, its three vectors, every view in them and every
// text their getters return belong to the engine and are valid only during
// the onPerformanceProbe call that receives the report; a manager copies
// what it wants to keep and never deletes a view.
//
// Threads: read on the I/O thread that delivers the report. Reports of
// different nodes may be delivered at the same time on different threads,
// each with its own objects.
//
// A vector may be empty: the network vector when the node reports no
// network interface section, the CPU vector when the node could not read its
// processor statistics for this report.
//
// The order of the operations below is the virtual slot order every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_PERFORMANCEPROBE_H_
#define CORVALINTHUS_PERFORMANCEPROBE_H_

#include <cstdint>
#include <vector>

#include "corvalinthus/CPUProbe.h"
#include "corvalinthus/NetworkProbe.h"
#include "corvalinthus/SliceProbe.h"

namespace corvalinthus {

class PerformanceProbe {
 public:
  PerformanceProbe();

  // The reporting node's clock, in microseconds, when it built the report.
  virtual int64_t getTimestamp() = 0;
  virtual char* getNodeName() = 0;
  virtual int getNodeId() = 0;
  // One view per processor core.
  virtual std::vector<CPUProbe*>* getCPUProbes() = 0;
  // One view per network interface.
  virtual std::vector<NetworkProbe*>* getNetworkProbes() = 0;
  // One view per slice deployed on the node.
  virtual std::vector<SliceProbe*>* getSliceProbes() = 0;

  virtual ~PerformanceProbe();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_PERFORMANCEPROBE_H_
