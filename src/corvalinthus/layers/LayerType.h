// The delivery semantics of an operator, set on its layer from the operator
// parameter "layerType". Each value names the slice-container class the layer
// creates for every deployed slice, in the namespace of the same name under
// corvalinthus::layers (NOORDER: noorder::OperatorSliceContainer, and so on).
// The values travel in requests and records: never renumber them.
#ifndef CORVALINTHUS_LAYERS_LAYERTYPE_H_
#define CORVALINTHUS_LAYERS_LAYERTYPE_H_

namespace corvalinthus {
namespace layers {

enum LayerType {
  NOORDER = 0,
  NOORDERRPC = 1,
  NOORDERSTATE = 2,
  NOORDERDELEGATE = 3,
  NOORDERNODUPLICATES = 4,
  NOORDERNODUPLICATESDELEGATE = 5,
  DETERMINISTIC = 6,
  DETERMINISTICFIN = 7,
  VIRTUALSYNCHRONY = 8,
  VIRTUALSYNCHRONYDELEGATE = 9,
  VIRTUALSYNCHRONYDELAY = 10,
  VIRTUALSYNCHRONYDELAYDELEGATE = 11,
  VIRTUALSYNCHRONYDELAYAGREE = 12,
  VIRTUALSYNCHRONYDELAYAGREEDELEGATE = 13,
};

// True for 0 .. 13; a layer rejects any other value when a slice is
// deployed.
inline bool isLayerType(int layerType) { return layerType >= NOORDER && layerType <= VIRTUALSYNCHRONYDELAYAGREEDELEGATE; }

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_LAYERTYPE_H_
