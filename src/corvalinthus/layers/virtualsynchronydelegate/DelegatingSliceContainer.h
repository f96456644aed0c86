// Per-bucket delegation on top of an epoch slice container `Base`: the
// epoch passes hand every event to processEvent as in the base, but a thread
// never waits for a state bucket there. It files the event in the bucket's
// queue and, when it obtains the bucket at once, processes that queue,
// oldest first, at most processingSize events; otherwise the thread that
// holds the bucket processes it within its turn. Enqueueing, epochs,
// ordering and everything else stay the base's.
//
// Every event a holder processes in its call gets the epoch boundary of
// that call, also events other threads handed over. Events a holder leaves
// behind when its turn is spent are taken by the next pass that finds the
// bucket free (with the epoch boundary they were filed under), so that a
// bucket no later event arrives for does not keep them; passes report more
// work while any are left.
//
// The bucket is always taken exclusively, also under RWLOCK for an event
// that only reads: the holder also processes the events others queued,
// which may write, and two readers holding the same bucket would both take
// from its queue.
//
// What Base provides: processEvent(BufferGC*, int64_t) as its per-event
// virtual, entered and left with its epoch lock held; epochLock();
// processWaiting() and reachCheckpointPoint() called by its passes under
// that lock; renumberOutputEvents; and the slice callbacks' stateAccessKey
// and enterBucket. `EpochCollector` is the collector of the base's family.
//
// Ownership: each bucket queue entry holds one reference on its event;
// entries still queued at destruction are released unprocessed.
//
// Threads: processing-pool threads, several at once. The bucket queues and
// the left-over marks are read and written only under the epoch lock. Lock
// order: a thread that holds the epoch lock only tries bucket locks; a
// holder takes the epoch lock again after each operator call while it
// keeps the bucket, and the collector's outputs are sent with both held.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELEGATE_DELEGATINGSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELEGATE_DELEGATINGSLICECONTAINER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/lang/Guard.h"
#include "core/lang/RuntimeException.h"
#include "core/lang/ThreadSafety.h"
#include "core/util/Logging.h"
#include "corvalinthus/AccessType.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/virtualsynchrony/Collector.h"
#include "corvalinthus/layers/virtualsynchrony/Epochs.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelegate {

template <class Base, class EpochCollector = virtualsynchrony::Collector>
class DelegatingSliceContainer : public Base {
 public:
  // Reads "processingDelegatedProcessingSize" (default 10); below 1 fails
  // the construction with core::lang::RuntimeException*, since a holder
  // would then process nothing and every event with a bucket would stay.
  DelegatingSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                           interface::OperatorConfigImpl* config)
      : Base(layer, sliceId, sliceUId, std::move(op), config),
        bucketEventQueue(this->bucketCount),
        leftOver(this->bucketCount, false),
        processingSize(config->getParameterAsInt("processingDelegatedProcessingSize", 10)) {
    if (processingSize < 1) {
      throw new core::lang::RuntimeException(std::string("Operator parameter processingDelegatedProcessingSize of operator ") +
                                             config->getOperatorName() +
                                             " must be at least 1: " + std::to_string(processingSize));
    }
    this->setOperations(sliceOperations());
  }

  // The callers hold the node's slice lock, which excludes processing.
  ~DelegatingSliceContainer() override {
    for (std::deque<Queued>& queue : bucketEventQueue) {
      CORV_LOG_DEBUG(this->logger, "(sliceUId: " << this->sliceUId << ") - Purging delegation event queue w/ "
                                                 << queue.size() << " events");
      for (Queued& queued : queue) release(queued.handle);
      queue.clear();
    }
  }

  void processEvent(utils::BufferGC* bufferGC, int64_t epochBoundary) override REQUIRES(this->epochLock()) {
    Event* event = bufferGC->castAs<Event>();
    AccessType accessType;
    int k = this->stateAccessKey(event, &accessType);
    bool obtained = k != -1 && this->tryLockBucket(k, WRITELOCK);
    CORV_LOG_TRACE(this->logger, "(sliceUId: " << this->sliceUId << ") - PROC IN  TS: " << event->getTimestamp()
                                               << " from U-OP ("
                                               << virtualsynchrony::Epochs::operatorName(event->getOperatorId()) << "/"
                                               << event->getSliceId() << ")");
    if (k == -1) {
      runOperator(bufferGC, epochBoundary, nullptr, -1);
      return;
    }
    bufferGC->incReferenceCounter();
    bucketEventQueue[k].push_back(Queued{bufferGC, epochBoundary});
    if (obtained) drain(k, &epochBoundary);
  }

  // Events waiting in bucket k's queue (not counted by the queue getters).
  size_t getDelegatedCount(int k) EXCLUDES(this->epochLock()) {
    core::lang::Guard guard(this->epochLock());
    return bucketEventQueue.at(k).size();
  }

 protected:
  // The epoch type's operations; with a discard, the bucket queues' events
  // go after the epochs' (SliceOperations::addingDiscard), and an epoch type
  // without one (the agreement type) leaves this variant without one too.
  static const SliceOperations& sliceOperations() {
    static const SliceOperations table =
        SliceOperations::addingDiscard<&Base::sliceOperations, &DelegatingSliceContainer::discardBucketQueues>();
    return table;
  }

  // One bucket queue entry: the event and the epoch it was taken from.
  struct Queued {
    utils::BufferGC* handle;
    int64_t epochBoundary;
  };

  static void release(utils::BufferGC* handle) {
    if (handle->decReferenceCounterAndTryToGarbageCollect()) delete handle;
  }

  // Drops the bucket queues' events; a holder inside the operator
  // meanwhile finds its queue empty once it takes the lock again.
  int discardBucketQueues() EXCLUDES(this->epochLock()) {
    std::vector<utils::BufferGC*> handles;
    {
      core::lang::Guard guard(this->epochLock());
      for (int k = 0; k < this->bucketCount; ++k) {
        for (Queued& queued : bucketEventQueue[k]) handles.push_back(queued.handle);
        bucketEventQueue[k].clear();
        leftOver[k] = false;
      }
    }
    for (utils::BufferGC* handle : handles) release(handle);
    return static_cast<int>(handles.size());
  }

  // Takes the buckets whose holder left events behind, where the bucket is
  // free now.
  bool processWaiting() override REQUIRES(this->epochLock()) {
    bool more = Base::processWaiting();
    for (int k = 0; k < this->bucketCount; ++k) {
      if (!leftOver[k]) continue;
      if (this->tryLockBucket(k, WRITELOCK)) drain(k, nullptr);
      more = more || leftOver[k];
    }
    return more;
  }

  // With several passes, one may be holding a bucket and waiting for the
  // epoch lock, so the checkpoint takes the bucket locks only after the
  // epoch lock has been let go.
  void reachCheckpointPoint() override REQUIRES(this->epochLock()) {
    if (this->flowController->getActiveProcessingTasks() <= 1) {
      this->layer->checkpointNotifierSlice(this->sliceUId, false);
      return;
    }
    this->runUnlocked(this->epochLock(), [this] { this->layer->checkpointNotifierSlice(this->sliceUId, true); });
  }

  // Processes up to processingSize events of bucket k's queue, oldest
  // first, each with *callBoundary, or with its own epoch when null; then
  // lets go of the bucket. Entered with the epoch lock and bucket k held,
  // left with the epoch lock held.
  void drain(int k, const int64_t* callBoundary) REQUIRES(this->epochLock()) {
    std::deque<Queued>& queue = bucketEventQueue[k];
    for (int n = 0; n < processingSize && !queue.empty(); ++n) {
      Queued queued = queue.front();
      queue.pop_front();
      utils::BufferGC* handle = queued.handle;
      void* state = this->enterBucket(k, handle->castAs<Event>());
      runOperator(handle, callBoundary != nullptr ? *callBoundary : queued.epochBoundary, state, k);
      // After the collector has gone: it names the input as its outputs'
      // upstream, and the queue's reference may be the last.
      release(handle);
    }
    leftOver[k] = !queue.empty();
    this->unlockBucket(k);
  }

  // One operator call for the event with the epoch lock released; the
  // collector commits its pending outputs when it goes, after the lock has
  // been taken again.
  void runOperator(utils::BufferGC* bufferGC, int64_t epochBoundary, void* state, int k)
      REQUIRES(this->epochLock()) {
    Event* event = bufferGC->castAs<Event>();
    EpochCollector collector(this->layer, this, this->op, epochBoundary, bufferGC, this->renumberOutputEvents, k);
    this->runUnlocked(this->epochLock(), [&] {
      this->guardOperator("process", [&] {
        this->op->process(event->getKey(), event->getPayload(), event->getPayloadSize(), state, &collector);
      });
    });
  }

  // Per bucket; one reference per entry.
  std::vector<std::deque<Queued>> bucketEventQueue GUARDED_BY(this->epochLock());
  // Per bucket: events were left queued when the last holder let go.
  std::vector<bool> leftOver GUARDED_BY(this->epochLock());
  int processingSize;  // most events a holder processes per call
};

}  // namespace virtualsynchronydelegate
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELEGATE_DELEGATINGSLICECONTAINER_H_
