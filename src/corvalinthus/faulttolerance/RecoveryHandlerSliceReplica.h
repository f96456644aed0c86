// The receiving side of a replica synchronisation: the handler that goes
// with each state packet into the layer; when the slice's last bucket has
// been restored it reports the synchronisation done.
//
// Ownership: the operator container creates one per state packet and
// deletes it after executeRecovery(); the layer is not owned. Threads: the
// thread that delivers the packet (an I/O thread, or the source's
// processing thread for a slice on the same node).
#ifndef CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLERSLICEREPLICA_H_
#define CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLERSLICEREPLICA_H_

#include "corvalinthus/faulttolerance/RecoveryHandler.h"

namespace corvalinthus {
namespace layers {
class Layer;
}  // namespace layers

namespace faulttolerance {

class RecoveryHandlerSliceReplica : public RecoveryHandler {
 public:
  RecoveryHandlerSliceReplica(layers::Layer* layer, int transactionToken, int sliceUId);

  // The packet has been applied already: nothing left to start.
  void executeRecovery() override;
  // Reports the synchronisation to the manager through the layer.
  void completed() override;

  int getTransactionToken() const { return transactionToken; }

 private:
  layers::Layer* layer;  // the receiving slice's layer; not owned
  int transactionToken;  // the packet's, whatever its value
  int sliceUId;          // the receiving slice
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLERSLICEREPLICA_H_
