/*
 * Registers the duplicate-free delegating container with the factory under
 * NOORDERNODUPLICATESDELEGATE. It builds that container on DelegatingSliceContainer over the
 * duplicate-free container and passes the largest int as the constructor's last argument.
 */
#include "corvalinthus/layers/noordernoduplicatesdelegate/OperatorSliceContainer.h"

#include <limits>
#include <utility>

#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"

namespace corvalinthus {
namespace layers {
namespace noordernoduplicatesdelegate {

namespace {

// The registration runs as a side effect of initialising this constant; nothing reads its value.
const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(NOORDERNODUPLICATESDELEGATE);

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : DelegatingSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl,
                               std::numeric_limits<int>::max()) {
  // Assigned after the base constructors have run, so lines logged from here on carry this type's
  // category.
  logger = core::util::getLogger("corvalinthus.layers.noordernoduplicatesdelegate.OperatorSliceContainer");
}

}  // namespace noordernoduplicatesdelegate
}  // namespace layers
}  // namespace corvalinthus
