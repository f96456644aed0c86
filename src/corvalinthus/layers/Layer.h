// The delivery layer of one operator on one node. The operator container
// owns exactly one layer and forwards to it every slice request, every
// received data or state packet and every layer control message of the
// operator; the layer creates one slice container per deployed slice (of the
// class its layer type names), drives it through OperatorSliceContainer and
// is called back by it through this interface.
//
// Ownership: the layer owns its slice containers. The operator handle passed
// to deploySlice becomes the slice's share: the operator container made it
// with a deleter that deletes the object and then lets go of its library,
// and every event or state block the operator hands over holds another
// share, so the object outlives its slice until its last block is back. Event handles and buffer lists passed in
// follow the reference rules of BufferGC: the layer takes its own reference
// on whatever it keeps. Text arguments are valid during the call only.
//
// Threads: requests arrive on I/O threads, packets on the threads that read
// them, slice callbacks on processing, generator and I/O threads, all at the
// same time; an implementation synchronises its own registries.
//
// The operations below are in virtual slot order (0 .. 49, then the
// destructor); subclasses add theirs after it. Never reorder, insert or
// remove one.
#ifndef CORVALINTHUS_LAYERS_LAYER_H_
#define CORVALINTHUS_LAYERS_LAYER_H_

#include <cstdint>
#include <list>
#include <memory>

#include "corvalinthus/StartStopType.h"
#include "corvalinthus/layers/LayerType.h"

class LayerSliceControlMessage;
class PerformanceProbeMessage;

namespace core {
namespace net {
class TCPConnection;
class TCPServer;
}  // namespace net
}  // namespace core

namespace corvalinthus {

class Buffer;
class Operator;
class OperatorSliceContainer;
class StateTimestamp;
class TCPConnectionPool;

namespace utils {
class BufferGC;
class ConnectToken;
}  // namespace utils

namespace faulttolerance {
class CheckpointHandler;
class RecoveryHandler;
}  // namespace faulttolerance

namespace layers {

class Layer {
 public:
  Layer();

  // 0. Id of the node that hosts the layer.
  virtual int getNodeId() = 0;
  // 1. Id of the layer's operator.
  virtual int getOperatorId() = 0;
  // 2. Set before the first deploySlice.
  virtual void setLayerType(LayerType layerType) = 0;
  // 3. Initialises the operator object and creates and registers the slice
  // container that will hold it.
  virtual void deploySlice(int sliceId, int sliceUId, std::shared_ptr<Operator> op) = 0;
  // 4. Unregisters and deletes the slice container.
  virtual void removeSlice(int sliceId, int sliceUId) = 0;
  // 5. Whether any slice is deployed.
  virtual bool hasSlices() = 0;
  // 6-8. Peer stage slices of local slice sliceUId.
  virtual void registerStageSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                  int sliceUIdDest) = 0;
  virtual void unregisterStageSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                    int sliceUIdDest) = 0;
  virtual void unregisterStageSlices(int nodeId) = 0;
  // 9. Copies a slice's state to a replica.
  virtual void syncReplicaSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                                bool stopProcssingOnSourceSliceOnCompletion, int transactionToken) = 0;
  // 10. A slice reached a checkpoint point.
  virtual void checkpointNotifierSlice(int sliceUId, bool lockRequired) = 0;
  // 11-13. Local slice localSliceUId sends to this downstream slice.
  virtual void registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) = 0;
  virtual void unregisterDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId,
                                         int localSliceUId) = 0;
  virtual void unregisterDownstreamSlices(int nodeId) = 0;
  // 14-16. Local slice localSliceUId receives from this upstream slice.
  virtual void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) = 0;
  virtual void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) = 0;
  virtual void unregisterUpstreamSlices(int nodeId) = 0;
  // 17-18. Start or stop one activity mode of a slice.
  virtual void start(int sliceUId, StartStopType startStopType) = 0;
  virtual void stop(int sliceUId, StartStopType startStopType) = 0;
  // 19. Run-time parameter change.
  virtual void updateSliceParameter(int sliceUId, char* key, char* value) = 0;
  // 20-21. Checkpoint and recovery requests.
  virtual void checkpointSlice(int sliceUId, int transactionToken) = 0;
  virtual void recoverSlice(int sliceUId, int transactionToken) = 0;
  // 22. A received layer control message for a local slice.
  virtual void layerSliceControl(int sliceUId, LayerSliceControlMessage* layerSliceControlMessage) = 0;
  // 23. Sends one to a slice anywhere.
  virtual void sendLayerSliceControl(int nodeId, int operatorId, int sliceId, int sliceUId,
                                     LayerSliceControlMessage* layerSliceControlMessage) = 0;
  // 24. Delivers an event of this operator to the local slices of its
  // partition.
  virtual void processEvent(utils::BufferGC* bufferGC) = 0;
  // 25. Sends a slice's output event downstream; the caller holds a
  // reference on it until the call returns.
  virtual void disseminateEvent(utils::BufferGC* bufferGC) = 0;
  // 26. Wraps a bucket's serialized state into state records.
  virtual void prepareState(Operator* op, faulttolerance::CheckpointHandler* checkpointHandler, int bucketIndex,
                            std::list<Buffer*>* buffers, StateTimestamp* stateTimestamp) = 0;
  // 27. Sends state records to a slice; false when they could not be sent.
  virtual bool disseminateState(int nodeId, int operatorId, int sliceId, int sliceUId, int bucketIndex,
                                std::list<utils::BufferGC*>* buffersGC, int totalSize, int transactionToken) = 0;
  // 28-29. Ask the node for one generator or processing call.
  virtual void submitGenerateTask(OperatorSliceContainer* operatorSliceContainer, int interval) = 0;
  virtual void submitProcessingTask(OperatorSliceContainer* operatorSliceContainer, int priority) = 0;
  // 30. A locally delivered batch.
  virtual void processEventBatch(std::list<utils::BufferGC*>* buffersGC, int sliceId) = 0;
  // 31. A received data packet's payload of `size` bytes at `buf`, inside
  // the packet buffer `bufBatch`.
  virtual void processEventBatch(void* buf, int size, void* bufBatch, int sliceId) = 0;
  // 32. Locally delivered state records.
  virtual void updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex,
                           std::list<utils::BufferGC*>* buffersGC) = 0;
  // 33. A received state packet's payload.
  virtual void updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex,
                           void* buf, int size, void* bufBatch) = 0;
  // 34-35. Report a finished checkpoint or state sync.
  virtual void checkpointCompleted(int transactionToken, int sliceUId) = 0;
  virtual void stateSyncCompleted(int transactionToken, int sliceUId) = 0;
  // 36-38. Adapter connections of a slice: a new one, bytes read, a failure.
  virtual void onConnect(core::net::TCPConnection* connection, int portId, int sliceUId) = 0;
  virtual void onReadDataAdapter(core::net::TCPConnection* connection, int sliceUId, char* buf, int size) = 0;
  virtual void onReadWriteError(TCPConnectionPool* tcpConnectionPool, core::net::TCPConnection* connection,
                                int sliceUId, char* errorMessage) = 0;
  // 39-41. Tell the slice's operator about adapter traffic.
  virtual void onConnectAdapter(int sliceUId, int portId, int sourceId) = 0;
  virtual void onDisconnectAdapter(int sliceUId, int sourceId) = 0;
  virtual void onReadDataAdapter(int sliceUId, void* buf, int size, int sourceId) = 0;
  // 42. Opens an outgoing adapter connection; returns its port id.
  virtual int connectToAdapter(TCPConnectionPool* tcpConnectionPool, char* hostname, int port) = 0;
  // 43. Listens for adapter connections.
  virtual core::net::TCPServer* bindAdapter(utils::ConnectToken* connectToken, char* hostname, int port) = 0;
  // 44. Closes an adapter connection.
  virtual void disconnectAdapter(TCPConnectionPool* tcpConnectionPool, int sliceUId, int sourceId) = 0;
  // 45-46. Raw adapter writes and reads.
  virtual void writeDataAdapter(void* buf, int size, int sourceId) = 0;
  virtual void readDataAdapter(void* buf, int size, int sourceId) = 0;
  // 47. An operator's custom probe for the manager.
  virtual void sendCustomProbe(int sliceUId, void* buf, int size) = 0;
  // 48. Lets every local slice top up its processing requests.
  virtual void triggerProcessing() = 0;
  // 49. Appends one slice probe per local slice.
  virtual void collectPerformanceMetrics(PerformanceProbeMessage* performanceProbeMessage) = 0;

  virtual ~Layer();

  // 52 (after the destructor's two). Stops the adapter listeners and closes
  // the adapter connections of every local slice, so that no accept or read
  // completes into a slice afterwards and the node's I/O pool can run out
  // of work (node shut-down).
  virtual void shutDownAdapters() = 0;

 private:
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_LAYER_H_
