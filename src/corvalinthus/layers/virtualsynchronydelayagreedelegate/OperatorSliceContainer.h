// The slice container of the agreement-based epoch layer type with
// delegation: the agreement layer's container (replica queues, Notify and
// Commit among the stage slices, READY epochs) whose processEvent never
// waits for a busy state bucket but hands the event to the bucket's holder
// (DelegatingSliceContainer).
//
// Ownership and threads: as DelegatingSliceContainer over
// virtualsynchronydelayagree's container; the agreement lock is taken after
// the epoch lock, as in the base.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREEDELEGATE_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREEDELEGATE_OPERATORSLICECONTAINER_H_

#include <memory>

#include "corvalinthus/layers/virtualsynchronydelayagree/OperatorSliceContainer.h"
#include "corvalinthus/layers/virtualsynchronydelegate/DelegatingSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagreedelegate {

class OperatorSliceContainer
    : public virtualsynchronydelegate::DelegatingSliceContainer<virtualsynchronydelayagree::OperatorSliceContainer> {
 public:
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
};

}  // namespace virtualsynchronydelayagreedelegate
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREEDELEGATE_OPERATORSLICECONTAINER_H_
