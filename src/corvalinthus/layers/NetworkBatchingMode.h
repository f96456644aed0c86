// How a layer groups its outgoing events, chosen by the operator parameter
// "networkBatchingMode".
#ifndef CORVALINTHUS_LAYERS_NETWORKBATCHINGMODE_H_
#define CORVALINTHUS_LAYERS_NETWORKBATCHINGMODE_H_

namespace corvalinthus {
namespace layers {

enum NetworkBatchingMode {
  // "nodeLevel", the default: one batch per destination node and downstream
  // operator, shared by its slices on that node; its data packets carry
  // slice id -1 and the receiver routes each event by key.
  NODELEVEL = 0,
  // "sliceLevel": one batch per downstream slice; its packets carry the
  // slice id.
  SLICELEVEL = 1,
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NETWORKBATCHINGMODE_H_
