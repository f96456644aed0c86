// One deployed slice of an operator, as its layer drives it. The layer
// creates one per deployed slice, of the class its layer type names (every
// one derives from the common slice container in layers/base), and the
// slice calls the layer back through layers::Layer. The bases make a slice
// the owner of its adapter connections: their reads, errors and new
// connections arrive here.
//
// Calling order, all from the layer except where noted: constructor, init;
// registrations at any time afterwards; start per mode; then concurrently
// process(BufferGC*) for delivered events, process() and generate() from
// the node's processing and generator requests, sendEvent from the slice's
// collectors, adapter callbacks on I/O threads, metrics getters from the
// performance report, serializeStateBucket and deserializeStateBucket from
// state transfer; stop per mode; finally uninit and deletion. An
// implementation synchronises itself; the lock order is its layer type's.
//
// Ownership: the layer owns the slice container, which owns its operator.
// Event handles follow the reference rules of BufferGC.
//
// Virtual slots: 0-2 the EventHandler operations, 3-4 the destructor, then
// the operations below from 5 (init) to 51 (uninit). Layer types add theirs
// after 51. Never reorder, insert or remove one.
#ifndef CORVALINTHUS_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_OPERATORSLICECONTAINER_H_

#include <cstdint>
#include <list>

#include "core/net/EventHandler.h"
#include "core/net/StartConnectionListenerAdapter.h"
#include "corvalinthus/StartStopType.h"

namespace corvalinthus {

class Buffer;
class StateTimestamp;

namespace utils {
class BufferGC;
}  // namespace utils

namespace faulttolerance {
class CheckpointHandler;
class RecoveryHandler;
}  // namespace faulttolerance

class OperatorSliceContainer : public core::net::EventHandler, public core::net::StartConnectionListenerAdapter {
 public:
  OperatorSliceContainer();

  // 0. Packets are never read on adapter connections; ignored.
  virtual void onReadDataPacket(char* buf, int size, core::net::TCPConnection* connection) = 0;
  // 1. Raw bytes read on one of the slice's adapter connections.
  virtual void onReadDataAdapter(char* buf, int size, core::net::TCPConnection* connection) = 0;
  // 2. One of them failed.
  virtual void onReadWriteError(char* errorMessage, core::net::TCPConnection* connection) = 0;

  // 3-4.
  virtual ~OperatorSliceContainer();

  // 5. Called once right after construction.
  virtual void init() = 0;
  // 6-7.
  virtual int getSliceId() = 0;
  virtual int getSliceUId() = 0;
  // 8-11. Run-time "timerInterval", "processingPriority",
  // "processingTasksGenerator" and "processingTasksProcessor".
  virtual void setGeneratorInterval(int generatorInterval) = 0;
  virtual void setPriority(int priority) = 0;
  virtual void setGeneratorTasks(int generatorTasks) = 0;
  virtual void setProcesserTasks(int processorTasks) = 0;
  // 12-13. Switch one activity mode.
  virtual void start(StartStopType startStopType) = 0;
  virtual void stop(StartStopType startStopType) = 0;
  // 14-15. An upstream operator with its slice and bucket counts.
  virtual void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) = 0;
  virtual void unregisterUpstreamOperator(int operatorId) = 0;
  // 16-21. Upstream, downstream and stage slices.
  virtual void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) = 0;
  virtual void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) = 0;
  virtual void registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) = 0;
  virtual void unregisterDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) = 0;
  virtual void registerStageSlice(int nodeId, int operatorId, int sliceId, int sliceUId) = 0;
  virtual void unregisterStageSlice(int nodeId, int operatorId, int sliceId, int sliceUId) = 0;
  // 22-26. Forward adapter traffic and replay/prune points to the operator.
  virtual void onConnectAdapter(int portId, int sourceId) = 0;
  virtual void onDisconnectAdapter(int sourceId) = 0;
  virtual void onReadDataAdapter(void* buf, int size, int sourceId) = 0;
  virtual void onReplayAdapter(int64_t timestamp) = 0;
  virtual void onPruneAdapter(int64_t timestamp) = 0;
  // 27. One generator call; true when the operator has more to generate.
  virtual bool generate() = 0;
  // 28. One processing pass; true when more events wait.
  virtual bool process() = 0;
  // 29. Accepts a delivered event into the slice's queue.
  virtual void process(utils::BufferGC* bufferGC) = 0;
  // 30. Tops up processing requests.
  virtual void triggerProcessing() = 0;
  // 31. An output event of the operator, from its collector.
  virtual void sendEvent(utils::BufferGC* bufferGC) = 0;
  // 32-33. One bucket's state out to, or in from, state transfer.
  virtual void serializeStateBucket(faulttolerance::CheckpointHandler* checkpointHandler, int bucketIndex,
                                    bool lockRequired) = 0;
  virtual void deserializeStateBucket(faulttolerance::RecoveryHandler* recoveryHandler, std::list<Buffer*>* buffers,
                                      int bucketIndex) = 0;
  // 34-44. Metrics.
  virtual int64_t getStateSize() = 0;
  virtual int64_t getAverageProcessingTimePerTimeSlice() = 0;
  virtual int getQueueItemCount() = 0;
  virtual int64_t getQueueSize() = 0;
  virtual int64_t getQueueTimestamp() = 0;
  virtual int getDataVolumeIn() = 0;
  virtual int64_t getEventCountIn() = 0;
  virtual int getDataVolumeOut() = 0;
  virtual int64_t getEventCountOut() = 0;
  virtual int64_t getEventCountProcessing() = 0;
  virtual StateTimestamp* getStateTimestamp(int bucketIndex) = 0;
  // 45. The StartConnectionListenerAdapter callback, reached through both
  // bases.
  virtual void onConnect(core::net::TCPConnection* tcpConnection, int portId, int sliceUId) = 0;
  // 46-50. The slice's adapter endpoints and connections, for its
  // collectors.
  virtual int connectToAdapter(char* hostname, int port) = 0;
  virtual int bindAdapter(char* hostname, int port) = 0;
  virtual void disconnectAdapter(int sourceId) = 0;
  virtual void writeDataAdapter(void* buf, int size, int sourceId) = 0;
  virtual void readDataAdapter(void* buf, int size, int sourceId) = 0;
  // 51. Called once right before deletion.
  virtual void uninit() = 0;

 private:
  OperatorSliceContainer(const OperatorSliceContainer&) = delete;
  OperatorSliceContainer& operator=(const OperatorSliceContainer&) = delete;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_OPERATORSLICECONTAINER_H_
