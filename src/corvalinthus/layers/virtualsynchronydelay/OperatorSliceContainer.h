// The slice container of the closed-epoch delay layer type: the epoch layer
// whose passes take events only from a closed epoch, so the operator sees
// the first event of an epoch only once the epoch's set of events is
// complete (every accepted upstream channel has delivered an event beyond
// its boundary). While the oldest epoch is open, queued events wait even
// when processing is started; a silent upstream slice holds everything back.
// Channels, epochs, collectors, enqueue, registration and the checkpoint
// point at an epoch's discard are those of the epoch layer; its enqueue and
// send lines show the upstream operator as its id number.
//
// Ownership and threads: as the epoch layer's container (one epoch lock,
// taken before a bucket lock, released while the operator runs).
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAY_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAY_OPERATORSLICECONTAINER_H_

#include <memory>
#include <string>

#include "corvalinthus/layers/virtualsynchrony/Collector.h"
#include "corvalinthus/layers/virtualsynchrony/CollectorGenerator.h"
#include "corvalinthus/layers/virtualsynchrony/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelay {

// The epoch layer's parts serve this type unchanged.
using UpstreamSliceEventChannelTimestamp = virtualsynchrony::UpstreamSliceEventChannelTimestamp;
using EpochQueue = virtualsynchrony::EpochQueue;
using Collector = virtualsynchrony::Collector;
using CollectorGenerator = virtualsynchrony::CollectorGenerator;

class OperatorSliceContainer : public virtualsynchrony::OperatorSliceContainer {
 public:
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);

 protected:
  // Only a closed epoch.
  bool mayProcess(EpochQueue* epoch) override;
  // The id number.
  std::string queueLogOperator(int operatorId) override;
};

}  // namespace virtualsynchronydelay
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAY_OPERATORSLICECONTAINER_H_
