// The collector of the unordered layer types' generator and adapter calls:
// the reference generator collector of the common container
// (base::CollectorGenerator), unchanged.
#ifndef CORVALINTHUS_LAYERS_NOORDER_COLLECTORGENERATOR_H_
#define CORVALINTHUS_LAYERS_NOORDER_COLLECTORGENERATOR_H_

#include "corvalinthus/layers/base/CollectorGenerator.h"

namespace corvalinthus {
namespace layers {
namespace noorder {

using CollectorGenerator = base::CollectorGenerator;

}  // namespace noorder
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDER_COLLECTORGENERATOR_H_
