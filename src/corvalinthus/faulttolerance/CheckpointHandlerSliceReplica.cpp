/*
 * Sends a source slice's state to a destination slice through the layer, one state packet per
 * bucket, and keeps the first send failure in `lost`. A lost packet makes every later bucket skip
 * its send. When the handler was asked to stop the source, onStart stops it, and onCompleted
 * starts it again only after a loss. invalidateTimestamps lets the source drop its timestamps only
 * when it was asked to hand its state over and nothing was lost.
 */
#include "corvalinthus/faulttolerance/CheckpointHandlerSliceReplica.h"

#include "corvalinthus/Directory.h"
#include "corvalinthus/StartStopType.h"
#include "corvalinthus/layers/LayerBase.h"

namespace corvalinthus {
namespace faulttolerance {

CheckpointHandlerSliceReplica::CheckpointHandlerSliceReplica(int sliceUId, int nodeIdDest, int operatorIdDest,
                                                             int sliceIdDest, int sliceUIdDest,
                                                             layers::LayerBase* layer,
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
  // The destination restores a slice only from all of its buckets.
  if (!lost.empty()) return;
  // A true result means this bucket's packet went out. Any false result sets `lost`, whose text
  // onCompleted passes to stateSyncFailed.
  if (layer->disseminateState(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, bucketIndex, buffersGC,
                              totalSize, transactionToken)) {
    return;
  }
  // Once set, `lost` is never cleared, so every later bucket returns at the guard above.
  lost = "the state packet of bucket " + std::to_string(bucketIndex) + " for " +
         Directory::sliceTupleText(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest) +
         " could not be sent (no connection to its node, or a broken one); the source keeps its state";
}

void CheckpointHandlerSliceReplica::onStart() {
  if (stopProcssingOnSourceSliceOnCompletion) layer->stop(sliceUId, PROCESS);
}

void CheckpointHandlerSliceReplica::onCompleted() {
  // With every packet sent there is nothing to report here, and a stopped source stays stopped.
  if (lost.empty()) return;
  if (stopProcssingOnSourceSliceOnCompletion) layer->start(sliceUId, PROCESS);
  layer->stateSyncFailed(transactionToken, sliceUId, lost);
}

bool CheckpointHandlerSliceReplica::invalidateTimestamps() {
  // For example, with a stop requested and every bucket sent, this is true; with a stop requested
  // but bucket 2 lost, it is false and the source keeps its timestamps.
  return stopProcssingOnSourceSliceOnCompletion && lost.empty();
}

}  // namespace faulttolerance
}  // namespace corvalinthus
