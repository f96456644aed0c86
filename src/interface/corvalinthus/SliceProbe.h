// A read-only view of one deployed slice's figures in a node's performance
// report (one view per slice on the reporting node), as the slice's layer
// collects them. Implemented by the engine, read by the manager.
//
// Ownership and threads: the view, its operator name and its custom payload
// belong to the engine and live only as long as the PerformanceProbe that
// holds it, that is during the Manager::onPerformanceProbe call (see
// PerformanceProbe.h).
//
// The order of the operations below is the virtual slot order every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_SLICEPROBE_H_
#define CORVALINTHUS_SLICEPROBE_H_

#include <cstdint>

namespace corvalinthus {

class SliceProbe {
 public:
  SliceProbe();

  virtual char* getOperatorName() = 0;
  virtual int getOperatorId() = 0;
  virtual int getSliceId() = 0;
  virtual int getSliceUId() = 0;
  virtual int64_t getDataVolumeIn() = 0;
  virtual int64_t getEventCountIn() = 0;
  virtual int64_t getDataVolumeOut() = 0;
  virtual int64_t getEventCountOut() = 0;
  virtual int64_t getEventCountProcessing() = 0;
  virtual int64_t getStateSize() = 0;
  virtual int64_t getProcessingTime() = 0;
  virtual int getQueueItemCount() = 0;
  virtual int64_t getQueueSize() = 0;
  virtual int64_t getQueueTimestamp() = 0;
  // The slice's custom metrics bytes and their count.
  virtual char* getCustomPayload() = 0;
  virtual int getCustomPayloadSize() = 0;

  virtual ~SliceProbe();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_SLICEPROBE_H_
