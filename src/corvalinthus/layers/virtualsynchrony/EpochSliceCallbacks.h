// What the epoch layer types do alike with one event, whatever their epochs:
// processing an event of an epoch with the epoch lock held (state access
// and bucket lock, the epoch's collector, the lock released while the
// operator runs and the outputs are sent), and counting and handing on an
// output; and the checkpoint point a replica synchronisation asks for when
// the slice has no checkpoint epochs, taken after the next finished epoch.
// A layer type's slice container derives from EpochSliceCallbacks<its base>
// and passes its own epoch lock.
//
// Ownership: none of its own. Threads: the processing threads of the slice;
// requestCheckpointPoint comes from the layer on an I/O thread.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_EPOCHSLICECALLBACKS_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_EPOCHSLICECALLBACKS_H_

#include <atomic>
#include <cstdint>

#include "core/lang/Guard.h"
#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"
#include "core/util/Logging.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/base/SliceCallbacks.h"
#include "corvalinthus/layers/virtualsynchrony/Collector.h"
#include "corvalinthus/layers/virtualsynchrony/CollectorGenerator.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchrony {

template <typename Base>
class EpochSliceCallbacks : public base::SliceCallbacks<Base, CollectorGenerator> {
 public:
  using base::SliceCallbacks<Base, CollectorGenerator>::SliceCallbacks;

  // A synchronisation's handler waits for the slice's next checkpoint
  // point; a slice without checkpoint epochs takes one after its next
  // finished epoch (see checkpointPointDue). From the layer, through
  // SliceOperations.
  void requestCheckpointPoint() {
    checkpointRequested.store(true);
    this->triggerProcessing();
  }

 protected:
  // The operations every epoch type has, for its table: the checkpoint
  // point on request.
  static SliceOperations epochOperations() {
    SliceOperations operations;
    operations.requestCheckpointPoint = SliceOperations::member<&EpochSliceCallbacks::requestCheckpointPoint>;
    return operations;
  }

  // At a finished epoch: whether the slice reaches a checkpoint point,
  // always with checkpoint epochs (`checkpointEpochLength` not negative),
  // else once per request.
  bool checkpointPointDue(int64_t checkpointEpochLength) {
    return checkpointEpochLength >= 0 || checkpointRequested.exchange(false);
  }

  // What `read` returns, read under `lock`.
  template <typename Read>
  static auto underLock(core::lang::SpinLock* lock, Read read) -> decltype(read()) {
    core::lang::Guard guard(*lock);
    return read();
  }

  // Entered and left with `epochLock` held. `operatorText(id)` is how the
  // trace line shows the upstream operator; called only where traces exist.
  template <typename OperatorText>
  void processEventUnder(core::lang::SpinLock* epochLock, utils::BufferGC* bufferGC, int64_t epochBoundary,
                         bool renumberOutputEvents, OperatorText operatorText) REQUIRES(*epochLock) {
    Event* event = bufferGC->castAs<Event>();
    void* state;
    int key = this->lockStateOf(event, &state);
    CORV_LOG_TRACE(this->logger, "(sliceUId: " << this->sliceUId << ") - PROC IN  TS: " << event->getTimestamp()
                                               << " from U-OP (" << operatorText(event->getOperatorId()) << "/"
                                               << event->getSliceId() << ")");
    this->runUnlocked(*epochLock, [&] {
      // Gone before the lock is taken again: it commits what is pending.
      Collector collector(this->layer, this, this->op, epochBoundary, bufferGC, renumberOutputEvents, key);
      this->guardOperator("process", [&] {
        this->op->process(event->getKey(), event->getPayload(), event->getPayloadSize(), state, &collector);
      });
      collector.complete();
      if (key != -1) this->unlockBucket(key);
    });
  }

  // Counts an output and hands it to the layer.
  template <typename OperatorText>
  void sendCountedEvent(utils::BufferGC* bufferGC, OperatorText operatorText) {
    Event* event = bufferGC->castAs<Event>();
    this->countEventOut(bufferGC->getSize() + event->getPayloadSize());
    CORV_LOG_TRACE(this->logger, "(sliceUId: " << this->sliceUId << ") - SEND OUT TS: " << event->getTimestamp()
                                               << " from U-OP (" << operatorText(event->getOperatorId()) << "/"
                                               << event->getSliceId() << ")");
    this->layer->disseminateEvent(bufferGC);
  }

 private:
  std::atomic<bool> checkpointRequested{false};
};

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_EPOCHSLICECALLBACKS_H_
