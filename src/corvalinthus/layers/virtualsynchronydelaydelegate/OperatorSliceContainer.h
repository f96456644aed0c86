// The slice container of the closed-epoch delay layer type with delegation: the
// closed-epoch delay layer's container whose processEvent never waits for a busy state
// bucket but hands the event to the bucket's holder
// (DelegatingSliceContainer).
//
// Ownership and threads: as DelegatingSliceContainer over virtualsynchronydelay's
// container.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYDELEGATE_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYDELEGATE_OPERATORSLICECONTAINER_H_

#include <memory>

#include "corvalinthus/layers/virtualsynchronydelay/OperatorSliceContainer.h"
#include "corvalinthus/layers/virtualsynchronydelegate/DelegatingSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelaydelegate {

class OperatorSliceContainer : public virtualsynchronydelegate::DelegatingSliceContainer<virtualsynchronydelay::OperatorSliceContainer> {
 public:
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
};

}  // namespace virtualsynchronydelaydelegate
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYDELEGATE_OPERATORSLICECONTAINER_H_
