// Hosts one operator on one node: owns the operator's library (through the
// loader), its layer and the "unloadLibrary" setting; creates one operator
// object per deployed slice through the library's factory, checks its
// version and hands it to the layer; forwards every other slice request,
// packet and callback of the node to the layer. The node creates the
// container with the operator's first slice on this node and deletes it
// after the last one is removed (or right after a failed init).
//
// Ownership: the container owns the loader and the layer; the layer owns
// the slice containers. Each operator object travels as a shared handle
// whose deleter deletes the object and then releases the object's share of
// the library: a slice container holds one share, every block the operator
// handed to the engine another, so an object outlives its slice (and its
// library outlives the container) until the last block came back through
// onReleaseBuffer. With "unloadLibrary" false the library is never closed.
//
// Threads: no lock of its own. The node calls it under its slice
// reconfiguration lock (write side for construction, init, deploy, remove,
// registrations, start/stop, parameter updates, checkpoint and recovery
// requests and destruction; read side for packets, layer control messages,
// adapter callbacks and metrics); locally delivered events come without it.
#ifndef CORVALINTHUS_OPERATORCONTAINER_H_
#define CORVALINTHUS_OPERATORCONTAINER_H_

#include <cstdint>
#include <functional>
#include <list>

#include <log4cxx/logger.h>

#include "corvalinthus/StartStopType.h"
#include "corvalinthus/layers/LayerType.h"

class LayerSliceControlMessage;
class PerformanceProbeMessage;

namespace corvalinthus {

class OperatorConfigSource;
class OperatorLoaderImpl;

namespace layers {
class Layer;
class LayerBase;
}  // namespace layers

namespace utils {
class BufferGC;
}  // namespace utils

class OperatorContainer {
 public:
  // Makes the operator's layer: the event-logging layer when `logging` is
  // true (the operator's "logging" parameter is 1), else the base layer.
  // The node's factory builds them over itself; the container owns the
  // result.
  typedef std::function<layers::Layer*(bool logging)> LayerFactory;

  // Reads the operator's parameters once ("logging", "unloadLibrary") and
  // creates the layer. Throws core::lang::RuntimeException* for a
  // malformed number or when the record cannot be read.
  OperatorContainer(OperatorConfigSource* node, int nodeId, int operatorId, LayerFactory layerFactory);
  ~OperatorContainer();

  // Loads the library ("libraryPath", factory "operatorInstanceMethodName")
  // and sets the layer type from "layerType". Failures reach the caller.
  void init();

  // Creates, checks and deploys one operator object. Throws
  // core::lang::RuntimeException* ("Error while instantiating operator",
  // the version rule's texts) and whatever the plug-in (factory, version,
  // init, stateInit) or the layer's deploy throws, of any type; the object
  // is deleted then.
  void deploySlice(int sliceId, int sliceUId);
  void removeSlice(int sliceId, int sliceUId);
  bool hasSlices();

  void registerStageSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest);
  void unregisterStageSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest);
  void unregisterStageSlices(int nodeId);
  void syncReplicaSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                        bool stopProcssingOnSourceSliceOnCompletion, int transactionToken);
  // localSliceUId: the uid of the local slice concerned.
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId);
  void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId);
  void unregisterUpstreamSlices(int nodeId);
  void registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId);
  void unregisterDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId);
  void unregisterDownstreamSlices(int nodeId);

  void start(int sliceUId, StartStopType startStopType);
  void stop(int sliceUId, StartStopType startStopType);
  void updateSliceParameter(int sliceUId, char* key, char* value);
  void checkpointSlice(int sliceUId, int transactionToken);
  void recoverSlice(int sliceUId, int transactionToken);
  void layerSliceControl(int sliceUId, LayerSliceControlMessage* layerSliceControlMessage);

  // Events of the own node, and a received data packet's payload.
  void processEventBatch(std::list<utils::BufferGC*>* buffersGC, int sliceId);
  // Event handles of the own node, in order (a local batch's); the caller
  // keeps its references.
  void processEventHandles(utils::BufferGC* const* handles, int count, int sliceId);
  // Sends what the layer's outgoing batches have held since `before` or
  // earlier (see BufferBatch::flushIfHeldSince).
  void flushHeldBatches(int64_t before);
  void processEventBatch(void* buf, int size, void* bufBatch, int sliceId);
  // State of a replica for slice `sliceUId`: records sent from the own
  // node (the views stay the caller's), and a received state packet's
  // payload (the layer takes over the frame buffer). Each goes to the layer
  // with a replica recovery handler that reports the synchronisation under
  // `transactionToken` once the slice's last bucket is restored.
  void updateState(int sliceUId, int bucketIndex, std::list<utils::BufferGC*>* buffersGC, int transactionToken);
  void updateState(int sliceUId, int bucketIndex, void* buf, int size, void* bufBatch, int transactionToken);

  void onConnectAdapter(int sliceUId, int portId, int sourceId);
  void onDisconnectAdapter(int sliceUId, int sourceId);
  void onReadAdapter(int sliceUId, void* buf, int size, int sourceId);
  void collectPerformanceMetrics(PerformanceProbeMessage* performanceProbeMessage);
  // Stops the adapter listeners and closes the adapter connections of every
  // slice of the operator (node shut-down; read side of the slice lock).
  void shutDownAdapters();

  // The layer type that a "layerType" text selects; null (no parameter)
  // gives NOORDER. Any other text that names none (DETERMINISTICFIN has no
  // text) throws core::lang::RuntimeException* naming it and the known
  // names.
  static layers::LayerType layerTypeOf(const char* text);

 private:
  OperatorContainer(const OperatorContainer&) = delete;
  OperatorContainer& operator=(const OperatorContainer&) = delete;

  log4cxx::LoggerPtr logger;
  OperatorConfigSource* node;  // reads the operator's parameters; not owned
  int nodeId;                  // this node
  int operatorId;              // the hosted operator
  OperatorLoaderImpl* operatorLoader;
  bool unloadLibrary;          // close the library once nothing of it is left
  layers::Layer* layer;
  // The layer as the base layer, which takes handles directly; null for a
  // layer of another kind, which gets the handles' views as a local batch.
  layers::LayerBase* layerBase;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_OPERATORCONTAINER_H_
