/*
 * Keeps one process-wide table of creators indexed by layer type behind a lock. registerCreator
 * swaps a slot, hasCreator tests it, and create copies the slot under the lock and calls the copy
 * with the lock released.
 */
#include "corvalinthus/layers/SliceContainerFactory.h"

#include <string>

#include "core/lang/Guard.h"
#include "core/lang/Lock.h"
#include "core/lang/RuntimeException.h"
#include "core/lang/ThreadSafety.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {

namespace {

// One creator per layer type; a function-local static so registrations made
// by other translation units' start-up code find it built.
struct CreatorTable {
  core::lang::Lock lock;
  // An unregistered slot holds an empty std::function, which hasCreator reports as false and
  // create rejects.
  SliceContainerFactory::Creator creators[SliceContainerFactory::kLayerTypes] GUARDED_BY(lock);
};

CreatorTable& table() {
  static CreatorTable instance;
  return instance;
}

// With kLayerTypes at 14, types 0 to 13 pass; -1 and 14 fail.
bool known(int layerType) { return layerType >= 0 && layerType < SliceContainerFactory::kLayerTypes; }

}  // namespace

SliceContainerFactory::Creator SliceContainerFactory::registerCreator(int layerType, Creator creator) {
  if (!known(layerType)) throw new core::lang::RuntimeException("Unknown layerType!");
  CreatorTable& registered = table();
  core::lang::Guard guard(registered.lock);
  // Moving the old creator out lets the caller put it back later, as a test replacing one would.
  Creator previous = std::move(registered.creators[layerType]);
  registered.creators[layerType] = std::move(creator);
  return previous;
}

bool SliceContainerFactory::hasCreator(int layerType) {
  if (!known(layerType)) return false;
  CreatorTable& registered = table();
  core::lang::Guard guard(registered.lock);
  return static_cast<bool>(registered.creators[layerType]);
}

base::OperatorSliceContainer* SliceContainerFactory::create(int layerType, Layer* layer, int sliceId, int sliceUId,
                                                            std::shared_ptr<Operator> op,
                                                            interface::OperatorConfigImpl* config) {
  if (!known(layerType)) throw new core::lang::RuntimeException("Unknown layerType!");
  Creator creator;
  {
    CreatorTable& registered = table();
    core::lang::Guard guard(registered.lock);
    // A copy, so the creator runs without the table lock: a slow construction does not block
    // registration, and a creator that registers does not wait on the lock it holds.
    creator = registered.creators[layerType];
  }
  if (!creator) {
    throw new core::lang::RuntimeException("Layer type " + std::to_string(layerType) +
                                           " is not available in this build");
  }
  return creator(layer, sliceId, sliceUId, std::move(op), config);
}

}  // namespace layers
}  // namespace corvalinthus
