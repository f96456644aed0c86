/*
 * A recovery handler for one replica state packet: executeRecovery() does nothing, and completed()
 * passes the packet's transaction token and the receiving slice's uid to the layer's
 * stateSyncCompleted().
 */
#include "corvalinthus/faulttolerance/RecoveryHandlerSliceReplica.h"

#include "corvalinthus/layers/Layer.h"

namespace corvalinthus {
namespace faulttolerance {

RecoveryHandlerSliceReplica::RecoveryHandlerSliceReplica(layers::Layer* layer, int transactionToken, int sliceUId)
    : layer(layer), transactionToken(transactionToken), sliceUId(sliceUId) {}

void RecoveryHandlerSliceReplica::executeRecovery() {}

void RecoveryHandlerSliceReplica::completed() { layer->stateSyncCompleted(transactionToken, sliceUId); }

}  // namespace faulttolerance
}  // namespace corvalinthus
