// The source side of a replica synchronisation: at the source slice's
// checkpoint point it sends each bucket's state records as one state packet
// to the destination slice, optionally stopping the source's processing
// first and invalidating its bucket timestamps afterwards (the source hands
// its state over for good). A packet that cannot be sent (no connection to
// the destination's node, or a broken one) ends the hand-over: no further
// bucket goes out, nothing is invalidated, a source it stopped processes
// again, and the synchronisation is reported FAILED with the reason, so
// that the source keeps its slice exactly as it was and the destination,
// which lacks a bucket, never reports it done.
//
// Ownership: created by the source layer's syncReplicaSlice, owned by the
// layer's waiting maps until its checkpoint point deletes it; the layer is
// not owned. Threads: the layer's (see CheckpointHandler).
#ifndef CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTHANDLERSLICEREPLICA_H_
#define CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTHANDLERSLICEREPLICA_H_

#include <list>
#include <string>

#include "corvalinthus/faulttolerance/CheckpointHandler.h"

namespace corvalinthus {
namespace layers {
class LayerBase;
}  // namespace layers

namespace faulttolerance {

class CheckpointHandlerSliceReplica : public CheckpointHandler {
 public:
  CheckpointHandlerSliceReplica(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                                layers::LayerBase* layer, bool stopProcssingOnSourceSliceOnCompletion,
                                int transactionToken);

  // Sends the records to the destination through the layer, unless an
  // earlier bucket's packet was lost.
  void checkpointStateBucket(int bucketIndex, std::list<utils::BufferGC*>* buffersGC, int totalSize,
                             StateTimestamp* stateTimestamp) override;
  // Stops the source slice's processing when asked to.
  void onStart() override;
  // After a lost packet: the source processes again (when it was stopped
  // here) and the synchronisation is reported FAILED.
  void onCompleted() override;
  // Whether the source gave its state away: asked to, and every packet
  // went out.
  bool invalidateTimestamps() override;

  int getTransactionToken() const { return transactionToken; }

 private:
  int sliceUId;  // the source slice
  int nodeIdDest;
  int operatorIdDest;
  int sliceIdDest;
  int sliceUIdDest;
  layers::LayerBase* layer;  // the source's layer; not owned
  // The source gives its state away: it stops before its first bucket is
  // taken and ends with every bucket invalidated.
  bool stopProcssingOnSourceSliceOnCompletion;
  int transactionToken;  // carried by every state packet, reported by the destination
  // Why the hand-over ended early; empty while every packet went out.
  std::string lost;
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTHANDLERSLICEREPLICA_H_
