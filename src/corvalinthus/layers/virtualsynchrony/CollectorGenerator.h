// The collector handed to Operator::generate and to the adapter callbacks of
// an epoch slice: the unordered layer's generator collector unchanged.
// Generated events carry the pseudo origin (operator and slice uid 100000,
// slice 0, bucket 0) and re-enter the own layer, where they find a channel
// only when "generatorInputChannel" registered one.
//
// Ownership and threads: as its base; one call, one thread.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_COLLECTORGENERATOR_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_COLLECTORGENERATOR_H_

#include "corvalinthus/layers/base/CollectorGenerator.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchrony {

class CollectorGenerator : public base::CollectorGenerator {
 public:
  using base::CollectorGenerator::CollectorGenerator;
};

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_COLLECTORGENERATOR_H_
