/*
 * Registers the delegating agreement-based slice container with the slice container factory under
 * its layer type; the class adds nothing of its own beyond its constructor and logger, and all
 * processing comes from DelegatingSliceContainer over the agreement container.
 */
#include "corvalinthus/layers/virtualsynchronydelayagreedelegate/OperatorSliceContainer.h"

#include <utility>

#include "core/util/Logging.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagreedelegate {

namespace {

// This runs during static initialization of this file, so the type is registered before any
// container is built; only the call's side effect matters here.
const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(VIRTUALSYNCHRONYDELAYAGREEDELEGATE);

}  // namespace

// All arguments go to DelegatingSliceContainer, whose constructor may throw.
OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : DelegatingSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl) {
  // This is set in the body, after every base constructor has run, so this logger name is the one
  // that stays.
  logger = core::util::getLogger("corvalinthus.layers.virtualsynchronydelayagreedelegate.OperatorSliceContainer");
}

}  // namespace virtualsynchronydelayagreedelegate
}  // namespace layers
}  // namespace corvalinthus
