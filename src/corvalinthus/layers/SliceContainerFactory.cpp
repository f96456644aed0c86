#include "corvalinthus/layers/SliceContainerFactory.h"

#include <mutex>
#include <string>

#include "core/lang/RuntimeException.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {

namespace {

// One creator per layer type; a function-local static so registrations made
// by other translation units' start-up code find it built.
struct CreatorTable {
  std::mutex lock;
  SliceContainerFactory::Creator creators[SliceContainerFactory::kLayerTypes];
};

CreatorTable& table() {
  static CreatorTable instance;
  return instance;
}

bool known(int layerType) { return layerType >= 0 && layerType < SliceContainerFactory::kLayerTypes; }

}  // namespace

SliceContainerFactory::Creator SliceContainerFactory::registerCreator(int layerType, Creator creator) {
  if (!known(layerType)) throw new core::lang::RuntimeException("Unknown layerType!");
  std::lock_guard<std::mutex> guard(table().lock);
  Creator previous = std::move(table().creators[layerType]);
  table().creators[layerType] = std::move(creator);
  return previous;
}

bool SliceContainerFactory::hasCreator(int layerType) {
  if (!known(layerType)) return false;
  std::lock_guard<std::mutex> guard(table().lock);
  return static_cast<bool>(table().creators[layerType]);
}

base::OperatorSliceContainer* SliceContainerFactory::create(int layerType, Layer* layer, int sliceId, int sliceUId,
                                                            std::shared_ptr<Operator> op,
                                                            interface::OperatorConfigImpl* config) {
  if (!known(layerType)) throw new core::lang::RuntimeException("Unknown layerType!");
  Creator creator;
  {
    std::lock_guard<std::mutex> guard(table().lock);
    creator = table().creators[layerType];
  }
  if (!creator) {
    throw new core::lang::RuntimeException("Layer type " + std::to_string(layerType) +
                                           " is not available in this build");
  }
  return creator(layer, sliceId, sliceUId, std::move(op), config);
}

}  // namespace layers
}  // namespace corvalinthus
