// The reference collector handed to Operator::generate and to the operator's
// adapter callbacks: the unordered and deterministic layer types use it as
// it is (noorder::CollectorGenerator), the epoch types refine it. Its
// outputs have no input event: the header carries the generator's pseudo
// origin (operator 100000, slice 0, slice uid 100000, bucket 0, every
// upstream field 0), and each output re-enters the own operator through the
// layer's processEvent, which routes it by key to the local slices;
// processing is triggered after every emitEvent and every commit, also an
// empty one.
//
// Ownership: made by the slice container for one call and destroyed after
// it; destruction commits what is still pending. Threads: the thread of
// that call only.
#ifndef CORVALINTHUS_LAYERS_BASE_COLLECTORGENERATOR_H_
#define CORVALINTHUS_LAYERS_BASE_COLLECTORGENERATOR_H_

#include "corvalinthus/layers/base/CollectorBase.h"

namespace corvalinthus {
namespace layers {
namespace base {

class CollectorGenerator : public CollectorBase {
 public:
  CollectorGenerator(Layer* layer, corvalinthus::OperatorSliceContainer* operatorSliceContainer,
                     const std::shared_ptr<Operator>& op);
  ~CollectorGenerator() override;

  // Always adopts the operator's block.
  void emitEvent(int key, int64_t timestamp, void* buf, int size) override;
  void commit() override;
  // Sent with slice uid 100000.
  void sendCustomProbe(void* buf, int size) override;

 protected:
  void fillHeader(Event* event, int key, int64_t timestamp, int size) override;
  void deliver(utils::BufferGC* handle) override;
};

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_BASE_COLLECTORGENERATOR_H_
