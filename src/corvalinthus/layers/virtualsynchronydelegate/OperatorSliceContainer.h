// The slice container of the epoch layer type with delegation: the
// epoch layer's container whose processEvent never waits for a busy state
// bucket but hands the event to the bucket's holder
// (DelegatingSliceContainer).
//
// Ownership and threads: as DelegatingSliceContainer over virtualsynchrony's
// container.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELEGATE_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELEGATE_OPERATORSLICECONTAINER_H_

#include <memory>

#include "corvalinthus/layers/virtualsynchrony/OperatorSliceContainer.h"
#include "corvalinthus/layers/virtualsynchronydelegate/DelegatingSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelegate {

class OperatorSliceContainer : public virtualsynchronydelegate::DelegatingSliceContainer<virtualsynchrony::OperatorSliceContainer> {
 public:
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
};

}  // namespace virtualsynchronydelegate
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELEGATE_OPERATORSLICECONTAINER_H_
