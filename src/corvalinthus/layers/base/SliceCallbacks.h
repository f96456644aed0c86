// The operator calls that every layer type makes alike, whatever its
// delivery order: one generator call, and the operator's adapter callbacks,
// each with a fresh generator collector of the layer type (`Generator`),
// whose destruction commits what the call left pending; and the state
// access that precedes processing an event. A layer type's slice container
// derives from SliceCallbacks<its base, its generator collector>.
//
// An operator's exception from an adapter callback ends the node
// (OperatorFailure).
//
// Ownership: none of its own; the collector lives for one call. Threads:
// generate() runs on processing-pool threads, the adapter callbacks on I/O
// threads, several at once.
#ifndef CORVALINTHUS_LAYERS_BASE_SLICECALLBACKS_H_
#define CORVALINTHUS_LAYERS_BASE_SLICECALLBACKS_H_

#include <cstdint>

#include "core/util/Logging.h"
#include "corvalinthus/AccessType.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/interface/StateAccessImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/base/OperatorFailure.h"

namespace corvalinthus {
namespace layers {
namespace base {

template <typename Base, typename Generator>
class SliceCallbacks : public Base {
 public:
  using Base::Base;

  // An adapter callback that throws ends the node (OperatorFailure).
  void onConnectAdapter(int portId, int sourceId) override {
    adapterCall("onConnectAdapter",
                [&](Generator* collector) { this->op->onConnectAdapter(portId, sourceId, collector); });
  }
  void onDisconnectAdapter(int sourceId) override {
    adapterCall("onDisconnectAdapter",
                [&](Generator* collector) { this->op->onDisconnectAdapter(sourceId, collector); });
  }
  void onReadDataAdapter(void* buf, int size, int sourceId) override {
    adapterCall("onReadAdapter",
                [&](Generator* collector) { this->op->onReadAdapter(buf, size, sourceId, collector); });
  }
  void onReplayAdapter(int64_t timestamp) override {
    adapterCall("onReplayAdapter", [&](Generator* collector) { this->op->onReplayAdapter(timestamp, collector); });
  }
  void onPruneAdapter(int64_t timestamp) override {
    adapterCall("onPruneAdapter", [&](Generator* collector) { this->op->onPruneAdapter(timestamp, collector); });
  }
  // One generator call. Its outputs are handed to the layer before the
  // next generator call is requested.
  bool generate() override {
    if (!this->startedGeneration.load()) {
      this->flowController->onGenerateComplete(this->getGeneratorInterval(), false);
      return false;
    }
    bool moreWork;
    {
      // The outputs are committed when the collector goes, before the next
      // generator call is requested, so that call never overtakes them.
      Generator collector(this->layer, this, this->op);
      moreWork = this->guardOperator("generate", [&] { return this->op->generate(&collector); });
    }
    this->flowController->onGenerateComplete(this->getGeneratorInterval(), moreWork);
    return moreWork;
  }

 protected:
  // One adapter callback with a fresh generator collector, whose
  // destruction commits what the call left pending.
  template <class Call>
  void adapterCall(const char* name, Call call) {
    OperatorFailure::guard(this->logger, this->layer->getOperatorId(), this->sliceUId, name, [&] {
      Generator collector(this->layer, this, this->op);
      call(&collector);
    });
  }
  // The operator's state access for an event, range-checked: the bucket
  // (-1 for none, also for a key out of range, which is logged) and the
  // access type.
  int stateAccessKey(Event* event, AccessType* accessType) {
    interface::StateAccessImpl stateAccess;
    this->guardOperator("stateAccess", [&] {
      this->op->stateAccess(event->getKey(), event->getPayload(), event->getPayloadSize(), &stateAccess);
    });
    int k = stateAccess.getKey();
    *accessType = stateAccess.getAccessType();
    if (k < -1 || k > this->bucketCount - 1) {
      CORV_LOG_WARN(this->logger, "(sliceUId: " << this->sliceUId
                                                << ") - State access key is not within allowed key range: " << k
                                                << " - please check your operator implementation!");
      k = -1;
    }
    return k;
  }
  // Records the event in bucket k's state timestamp and returns the
  // bucket's state; bucket k's lock is held.
  void* enterBucket(int k, Event* event) {
    this->bucketTimestamps[k]->setTimestamp(event->getOperatorId(), event->getSliceId(), event->getSliceUId(),
                                            event->getBucketId(), event->getTimestamp());
    return this->buckets[k];
  }
  // Asks the operator which bucket `event` needs and returns it, -1 for
  // none. For a bucket it locks the bucket as lockType says, records the
  // event in the bucket's state timestamp and sets *state; the caller
  // unlocks it once the outputs are sent.
  int lockStateOf(Event* event, void** state) {
    AccessType accessType;
    int k = stateAccessKey(event, &accessType);
    *state = nullptr;
    if (k != -1) {
      this->lockBucket(k, accessType);
      *state = enterBucket(k, event);
    }
    return k;
  }
};

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_BASE_SLICECALLBACKS_H_
