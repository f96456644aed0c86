/*
 * Builds the closed-epoch delay container on top of the epoch layer's container and registers it
 * with the slice container factory under VIRTUALSYNCHRONYDELAY. It overrides two hooks only: a
 * pass may take events from an epoch only once that epoch is complete, and the log lines show the
 * upstream operator by its id number.
 */
#include "corvalinthus/layers/virtualsynchronydelay/OperatorSliceContainer.h"

#include <utility>

#include "core/util/Logging.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelay {

namespace {

// The registration call runs during this translation unit's static initialisation, before main.
const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(VIRTUALSYNCHRONYDELAY);

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : virtualsynchrony::OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl) {
  logger = core::util::getLogger("corvalinthus.layers.virtualsynchronydelay.OperatorSliceContainer");
}

bool OperatorSliceContainer::mayProcess(EpochQueue* epoch) { return epoch->isComplete(); }

std::string OperatorSliceContainer::queueLogOperator(int operatorId) { return std::to_string(operatorId); }

}  // namespace virtualsynchronydelay
}  // namespace layers
}  // namespace corvalinthus
