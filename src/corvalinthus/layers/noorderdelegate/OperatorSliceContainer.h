// The slice container of the unordered layer type with delegation: an
// event whose state bucket is busy is handed to the thread that holds the
// bucket's lock (DelegatingSliceContainer); a bucket queue holding more
// than "processingDelegatedQueueSize" events (default 10) makes the adding
// thread wait for the lock and process the queue itself.
//
// Ownership and threads: as DelegatingSliceContainer over the unordered
// container.
#ifndef CORVALINTHUS_LAYERS_NOORDERDELEGATE_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_NOORDERDELEGATE_OPERATORSLICECONTAINER_H_

#include <memory>

#include "corvalinthus/layers/noorder/OperatorSliceContainer.h"
#include "corvalinthus/layers/noorderdelegate/DelegatingSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace noorderdelegate {

class OperatorSliceContainer : public DelegatingSliceContainer<noorder::OperatorSliceContainer> {
 public:
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
};

}  // namespace noorderdelegate
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDERDELEGATE_OPERATORSLICECONTAINER_H_
