// The engine's view of one deployed slice's figures in a received
// performance report, handed to the manager inside a PerformanceProbeImpl.
// The manager container builds one per SliceProbeMessage from the message's
// fields of the same names (getEventCountProcessing returns eventCountProc)
// and the bytes of its customPayload with their count.
//
// Ownership: the view owns its copy of the operator's name, looked up in the
// Directory by operator id when the view is built ("" when the id is unknown
// or there is no directory). customPayload points into the received
// message, which must outlive the view. The manager container creates the
// view, puts it into the report's slice vector and deletes it once
// Manager::onPerformanceProbe has returned.
//
// Threads: built, read and deleted on the thread that delivers the report.
#ifndef CORVALINTHUS_INTERFACE_SLICEPROBEIMPL_H_
#define CORVALINTHUS_INTERFACE_SLICEPROBEIMPL_H_

#include <cstdint>
#include <string>

#include "corvalinthus/SliceProbe.h"

namespace corvalinthus {
namespace interface {

class SliceProbeImpl : public corvalinthus::SliceProbe {
 public:
  // Keeps the customPayload pointer. A negative customPayloadSize, or a null
  // customPayload, gives a payload of 0 bytes.
  SliceProbeImpl(int operatorId, int sliceId, int sliceUId, int64_t dataVolumeIn, int64_t eventCountIn,
                 int64_t dataVolumeOut, int64_t eventCountOut, int64_t eventCountProc, int64_t stateSize,
                 int64_t processingTime, int queueItemCount, int64_t queueSize, int64_t queueTimestamp,
                 char* customPayload, int customPayloadSize);
  ~SliceProbeImpl() override;

  char* getOperatorName() override;
  int getOperatorId() override;
  int getSliceId() override;
  int getSliceUId() override;
  int64_t getDataVolumeIn() override;
  int64_t getEventCountIn() override;
  int64_t getDataVolumeOut() override;
  int64_t getEventCountOut() override;
  int64_t getEventCountProcessing() override;
  int64_t getStateSize() override;
  int64_t getProcessingTime() override;
  int getQueueItemCount() override;
  int64_t getQueueSize() override;
  int64_t getQueueTimestamp() override;
  char* getCustomPayload() override;
  int getCustomPayloadSize() override;

 private:
  SliceProbeImpl(const SliceProbeImpl&) = delete;
  SliceProbeImpl& operator=(const SliceProbeImpl&) = delete;

  // The copy getOperatorName hands out; the directory's entry may change
  // while the manager reads the view.
  std::string operatorName;
  int operatorId, sliceId, sliceUId;
  int64_t dataVolumeIn, eventCountIn, dataVolumeOut, eventCountOut, eventCountProc, stateSize,
      processingTime;
  int queueItemCount;
  int64_t queueSize, queueTimestamp;
  char* customPayload;
  int customPayloadSize;
};

}  // namespace interface
}  // namespace corvalinthus

#endif  // CORVALINTHUS_INTERFACE_SLICEPROBEIMPL_H_
