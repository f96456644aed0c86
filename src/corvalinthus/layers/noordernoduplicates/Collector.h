// The collector handed to Operator::process in the duplicate-free unordered
// layer types: the unordered collector, except that destroying it sends the
// events still pending instead of dropping them.
//
// Ownership and threads: as the unordered collector.
#ifndef CORVALINTHUS_LAYERS_NOORDERNODUPLICATES_COLLECTOR_H_
#define CORVALINTHUS_LAYERS_NOORDERNODUPLICATES_COLLECTOR_H_

#include <memory>

#include "corvalinthus/layers/noorder/Collector.h"

namespace corvalinthus {
namespace layers {
namespace noordernoduplicates {

class Collector : public noorder::Collector {
 public:
  using noorder::Collector::Collector;
  ~Collector() override;
};

}  // namespace noordernoduplicates
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDERNODUPLICATES_COLLECTOR_H_
