// The slice container of the duplicate-free unordered layer type with
// delegation: the duplicate filter of noordernoduplicates and the per-bucket
// delegation of DelegatingSliceContainer, without a bucket queue limit (a
// thread that finds the bucket busy never waits for it).
//
// Ownership and threads: as DelegatingSliceContainer over the duplicate-free
// container.
#ifndef CORVALINTHUS_LAYERS_NOORDERNODUPLICATESDELEGATE_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_NOORDERNODUPLICATESDELEGATE_OPERATORSLICECONTAINER_H_

#include <memory>

#include "corvalinthus/layers/noorderdelegate/DelegatingSliceContainer.h"
#include "corvalinthus/layers/noordernoduplicates/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace noordernoduplicatesdelegate {

class OperatorSliceContainer
    : public noorderdelegate::DelegatingSliceContainer<noordernoduplicates::OperatorSliceContainer> {
 public:
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
};

}  // namespace noordernoduplicatesdelegate
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDERNODUPLICATESDELEGATE_OPERATORSLICECONTAINER_H_
