// The table from a layer type to the code that builds that type's slice
// container. The layer base creates every slice container through it, so
// each layer type's container (noorder and the others, each in its own
// folder under layers/) plugs in by registering one creator for its type;
// a type without a creator cannot be deployed in this build and its deploy
// fails with a text that says so.
//
// Ownership: the table keeps copies of the creators. A created container
// belongs to the caller (the layer); it takes over the operator share and
// reads its parameters from the configuration during construction (the
// configuration stays the caller's).
//
// Threads: creators are registered during start-up or by a test before any
// slice is deployed; create runs on the deploying I/O thread. The table has
// its own lock, so registration and creation may also overlap.
#ifndef CORVALINTHUS_LAYERS_SLICECONTAINERFACTORY_H_
#define CORVALINTHUS_LAYERS_SLICECONTAINERFACTORY_H_

#include <functional>
#include <memory>
#include <utility>

#include "corvalinthus/layers/LayerType.h"

namespace corvalinthus {

class Operator;

namespace interface {
class OperatorConfigImpl;
}  // namespace interface

namespace layers {

class Layer;

namespace base {
class OperatorSliceContainer;
}  // namespace base

class SliceContainerFactory {
 public:
  // The number of layer types (0 .. kLayerTypes - 1).
  static const int kLayerTypes = 14;

  typedef std::function<base::OperatorSliceContainer*(Layer* layer, int sliceId, int sliceUId,
                                                      std::shared_ptr<Operator> op,
                                                      interface::OperatorConfigImpl* config)>
      Creator;

  // Replaces the creator of `layerType` (an empty creator removes it) and
  // returns the one it replaces. Throws core::lang::RuntimeException* for a
  // type outside 0 .. 13.
  static Creator registerCreator(int layerType, Creator creator);
  // Whether `layerType` has a creator.
  static bool hasCreator(int layerType);
  // A new container of `layerType`. Throws core::lang::RuntimeException*
  // "Unknown layerType!" for a type outside 0 .. 13, and a text naming the
  // type when it has no creator in this build; the creator's own exceptions
  // pass through. On a throw `op` has not been kept.
  static base::OperatorSliceContainer* create(int layerType, Layer* layer, int sliceId, int sliceUId,
                                              std::shared_ptr<Operator> op, interface::OperatorConfigImpl* config);
  // Registers the creator that constructs a `Container` from the creator's
  // arguments; true, so a layer type's translation unit can register itself
  // while the program starts.
  template <typename Container>
  static bool registerContainer(int layerType) {
    registerCreator(layerType, [](Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                  interface::OperatorConfigImpl* config) -> base::OperatorSliceContainer* {
      return new Container(layer, sliceId, sliceUId, std::move(op), config);
    });
    return true;
  }

 private:
  SliceContainerFactory() = delete;
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_SLICECONTAINERFACTORY_H_
