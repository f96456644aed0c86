/*
 * Registers the delegating unordered slice container with the slice container factory under
 * NOORDERDELEGATE and builds it, with the bucket queue limit read from
 * "processingDelegatedQueueSize" (default 10).
 */
#include "corvalinthus/layers/noorderdelegate/OperatorSliceContainer.h"

#include <utility>

#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"

namespace corvalinthus {
namespace layers {
namespace noorderdelegate {

namespace {

const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(NOORDERDELEGATE);

}  // namespace

// The queue limit is read here and checked by DelegatingSliceContainer, which throws on a negative
// value; with 0, any event that meets a busy bucket makes its thread wait for that bucket's lock.
OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : DelegatingSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl,
                               operatorConfigImpl->getParameterAsInt("processingDelegatedQueueSize", 10)) {
  logger = core::util::getLogger("corvalinthus.layers.noorderdelegate.OperatorSliceContainer");
}

}  // namespace noorderdelegate
}  // namespace layers
}  // namespace corvalinthus
