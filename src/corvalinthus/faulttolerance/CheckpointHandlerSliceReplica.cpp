#include "corvalinthus/faulttolerance/CheckpointHandlerSliceReplica.h"

#include "corvalinthus/StartStopType.h"
#include "corvalinthus/layers/Layer.h"

namespace corvalinthus {
namespace faulttolerance {

CheckpointHandlerSliceReplica::CheckpointHandlerSliceReplica(int sliceUId, int nodeIdDest, int operatorIdDest,
                                                             int sliceIdDest, int sliceUIdDest, layers::Layer* layer,
                                                             bool stopProcssingOnSourceSliceOnCompletion,
                                                             int transactionToken)
    : sliceUId(sliceUId),
      nodeIdDest(nodeIdDest),
      operatorIdDest(operatorIdDest),
      sliceIdDest(sliceIdDest),
      sliceUIdDest(sliceUIdDest),
      layer(layer),
      stopProcssingOnSourceSliceOnCompletion(stopProcssingOnSourceSliceOnCompletion),
      transactionToken(transactionToken) {}

void CheckpointHandlerSliceReplica::checkpointStateBucket(int bucketIndex, std::list<utils::BufferGC*>* buffersGC,
                                                          int totalSize, StateTimestamp*) {
  layer->disseminateState(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, bucketIndex, buffersGC, totalSize,
                          transactionToken);
}

void CheckpointHandlerSliceReplica::onStart() {
  if (stopProcssingOnSourceSliceOnCompletion) layer->stop(sliceUId, PROCESS);
}

void CheckpointHandlerSliceReplica::onCompleted() {}

bool CheckpointHandlerSliceReplica::invalidateTimestamps() { return stopProcssingOnSourceSliceOnCompletion; }

}  // namespace faulttolerance
}  // namespace corvalinthus
