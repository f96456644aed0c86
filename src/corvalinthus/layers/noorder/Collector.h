// The collector of the unordered layer types' Operator::process calls: the
// reference collector of the common container (base::Collector), unchanged.
#ifndef CORVALINTHUS_LAYERS_NOORDER_COLLECTOR_H_
#define CORVALINTHUS_LAYERS_NOORDER_COLLECTOR_H_

#include "corvalinthus/layers/base/Collector.h"

namespace corvalinthus {
namespace layers {
namespace noorder {

using Collector = base::Collector;

}  // namespace noorder
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDER_COLLECTOR_H_
