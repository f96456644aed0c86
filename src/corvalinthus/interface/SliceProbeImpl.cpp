/*
 * Builds the slice view from one report entry. It looks up the operator's name once, at
 * construction, and clamps the payload size. The getters then return the stored values unchanged.
 * The destructor frees nothing, so the payload bytes stay with whoever owns them.
 */
#include "corvalinthus/interface/SliceProbeImpl.h"

#include "corvalinthus/Directory.h"

namespace corvalinthus {
namespace interface {

namespace {

// Gives an empty name when there is no Directory instance, and otherwise the directory's answer
// for this id.
std::string operatorNameOf(int operatorId) {
  Directory* directory = Directory::getInstance();
  return directory == nullptr ? std::string() : directory->getOperatorName(operatorId);
}

}  // namespace

// The name is looked up from the operatorId parameter, because the member operatorId is declared
// after operatorName and is not yet set at that point. For the size, a null pointer with size 12
// gives 0 and size -5 gives 0, while a non-null pointer with size 12 keeps 12. The pointer itself
// is always kept.
SliceProbeImpl::SliceProbeImpl(int operatorId, int sliceId, int sliceUId, int64_t dataVolumeIn,
                               int64_t eventCountIn, int64_t dataVolumeOut, int64_t eventCountOut,
                               int64_t eventCountProc, int64_t stateSize, int64_t processingTime,
                               int queueItemCount, int64_t queueSize, int64_t queueTimestamp,
                               char* customPayload, int customPayloadSize)
    : operatorName(operatorNameOf(operatorId)),
      operatorId(operatorId),
      sliceId(sliceId),
      sliceUId(sliceUId),
      dataVolumeIn(dataVolumeIn),
      eventCountIn(eventCountIn),
      dataVolumeOut(dataVolumeOut),
      eventCountOut(eventCountOut),
      eventCountProc(eventCountProc),
      stateSize(stateSize),
      processingTime(processingTime),
      queueItemCount(queueItemCount),
      queueSize(queueSize),
      queueTimestamp(queueTimestamp),
      customPayload(customPayload),
      customPayloadSize(customPayload == nullptr || customPayloadSize < 0 ? 0 : customPayloadSize) {}

SliceProbeImpl::~SliceProbeImpl() {}

// Points into the view's own unchanging string, which stays zero-terminated while the view lives.
char* SliceProbeImpl::getOperatorName() { return &operatorName[0]; }
int SliceProbeImpl::getOperatorId() { return operatorId; }
int SliceProbeImpl::getSliceId() { return sliceId; }
int SliceProbeImpl::getSliceUId() { return sliceUId; }
int64_t SliceProbeImpl::getDataVolumeIn() { return dataVolumeIn; }
int64_t SliceProbeImpl::getEventCountIn() { return eventCountIn; }
int64_t SliceProbeImpl::getDataVolumeOut() { return dataVolumeOut; }
int64_t SliceProbeImpl::getEventCountOut() { return eventCountOut; }
// The getter's name differs from that of the field it returns, eventCountProc.
int64_t SliceProbeImpl::getEventCountProcessing() { return eventCountProc; }
int64_t SliceProbeImpl::getStateSize() { return stateSize; }
int64_t SliceProbeImpl::getProcessingTime() { return processingTime; }
int SliceProbeImpl::getQueueItemCount() { return queueItemCount; }
int64_t SliceProbeImpl::getQueueSize() { return queueSize; }
int64_t SliceProbeImpl::getQueueTimestamp() { return queueTimestamp; }
// Can be non-null while getCustomPayloadSize returns 0, when the size given was negative.
char* SliceProbeImpl::getCustomPayload() { return customPayload; }
int SliceProbeImpl::getCustomPayloadSize() { return customPayloadSize; }

}  // namespace interface
}  // namespace corvalinthus
