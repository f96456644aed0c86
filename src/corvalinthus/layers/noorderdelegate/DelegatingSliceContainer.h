// Per-bucket delegation on top of an unordered slice container `Base`: an
// event whose state bucket is busy is handed over, through that bucket's
// queue, to the thread that holds the bucket's lock, which processes the
// queued events of its bucket one after the other, at most processingSize
// per call. A thread that holds eventQueueLock never waits for a bucket
// lock; it only tries it. Where it must wait (a bucket queue grown beyond
// queueSize, a checkpoint point) it lets eventQueueLock go first, because a
// lock holder takes eventQueueLock again between the events it processes.
//
// The bucket lock is always taken exclusively here, also for events that
// only read: the holder also processes the events other threads queued, and
// those may write. Under NOLOCK there is nothing to wait for, so an event is
// processed at once. Events a holder leaves behind when its budget is spent
// are picked up by the next processing pass, which therefore reports more
// work while any are left.
//
// Ownership: each bucket queue entry holds one reference on its event;
// events still queued at destruction are released unprocessed.
//
// Threads: as Base; eventQueueLock also guards the bucket queues and the
// left-over marks.
#ifndef CORVALINTHUS_LAYERS_NOORDERDELEGATE_DELEGATINGSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_NOORDERDELEGATE_DELEGATINGSLICECONTAINER_H_

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/lang/Guard.h"
#include "core/lang/RuntimeException.h"
#include "core/lang/ThreadSafety.h"
#include "core/util/Logging.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace noorderdelegate {

template <class Base>
class DelegatingSliceContainer : public Base {
 public:
  // Reads "processingDelegatedProcessingSize" (at least 1, default 10);
  // `queueSize` is the bucket queue length beyond which the adding thread
  // waits for the lock (negative values fail the construction).
  DelegatingSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                           interface::OperatorConfigImpl* config, int queueSize)
      : Base(layer, sliceId, sliceUId, std::move(op), config),
        bucketEventQueue(this->bucketCount),
        leftOver(this->bucketCount, false),
        processingSize(config->getParameterAsInt("processingDelegatedProcessingSize", 10)),
        queueSize(queueSize) {
    if (processingSize < 1) refuse(config, "processingDelegatedProcessingSize", processingSize, 1);
    if (queueSize < 0) refuse(config, "processingDelegatedQueueSize", queueSize, 0);
    this->setOperations(sliceOperations());
  }

  ~DelegatingSliceContainer() override {
    core::lang::Guard guard(this->eventQueueLock);
    for (std::deque<utils::BufferGC*>& queue : bucketEventQueue) {
      CORV_LOG_DEBUG(this->logger, "(sliceUId: " << this->sliceUId << ") - Purging delegation event queue w/ "
                                                 << queue.size() << " events");
      for (utils::BufferGC* handle : queue) Base::release(handle);
      queue.clear();
    }
  }

  // Entered and left with eventQueueLock held.
  void processEvent(utils::BufferGC* bufferGC) override REQUIRES(this->eventQueueLock) {
    Event* event = bufferGC->castAs<Event>();
    this->checkCheckpointPointFor(bufferGC, true);
    AccessType accessType;
    int k = this->stateAccessKey(event, &accessType);
    CORV_LOG_TRACE(this->logger, "(sliceUId: " << this->sliceUId << ") - PROC IN  TS: " << event->getTimestamp()
                                               << " from U-OP " << Base::origin(event));
    if (k == -1) {
      this->runUnlocked(this->eventQueueLock, [&] { this->runOperator(bufferGC, nullptr, -1); });
      return;
    }
    bool acquired = this->tryLockBucket(k, WRITELOCK);
    bufferGC->incReferenceCounter();
    bucketEventQueue[k].push_back(bufferGC);
    if (!acquired && bucketEventQueue[k].size() > static_cast<size_t>(queueSize)) {
      this->runUnlocked(this->eventQueueLock, [&] { this->lockBucket(k, WRITELOCK); });
      acquired = true;
    }
    if (acquired) drain(k);
  }

  // Events waiting in the bucket queues (not counted by the queue getters).
  size_t getDelegatedCount(int k) EXCLUDES(this->eventQueueLock) {
    core::lang::Guard guard(this->eventQueueLock);
    return bucketEventQueue.at(k).size();
  }

 protected:
  // The unordered base type's operations; its discard drops the bucket
  // queues after the base type's queue (SliceOperations::addingDiscard).
  static const SliceOperations& sliceOperations() {
    static const SliceOperations table =
        SliceOperations::addingDiscard<&Base::sliceOperations, &DelegatingSliceContainer::discardBucketQueues>();
    return table;
  }

  // A bucket holder takes eventQueueLock between its events, so a
  // checkpoint point (which waits for the bucket locks) lets it go.
  bool checkpointReleasesQueueLock() const override { return true; }

  // With eventQueueLock let go, other passes go on taking events, and an
  // event may wait in a bucket queue while a later one of its channel is
  // applied in another bucket: serialized one bucket after the other, the
  // buckets would hold different cuts. So the point takes every bucket's
  // lock (in index order; a holder owns at most one and lets it go without
  // waiting for another), applies what waits in the bucket queues (taken
  // off the queue before the cut), and hands the state over with all
  // buckets locked; events queued for a bucket meanwhile wait for the next
  // pass.
  void notifyCheckpointPoint(bool releaseQueueLock) override REQUIRES(this->eventQueueLock) {
    if (!releaseQueueLock) {
      Base::notifyCheckpointPoint(false);
      return;
    }
    this->eventQueueLock.unlock();
    for (int k = 0; k < this->bucketCount; ++k) this->lockBucket(k, WRITELOCK);
    this->eventQueueLock.lock();
    for (bool waiting = true; waiting && this->startedProcessing.load();) {
      waiting = false;
      for (int k = 0; k < this->bucketCount; ++k) {
        if (bucketEventQueue[k].empty()) continue;
        waiting = true;
        processQueued(k, bucketEventQueue[k].size());
      }
    }
    this->eventQueueLock.unlock();
    this->layer->checkpointNotifierSlice(this->sliceUId, false);
    for (int k = 0; k < this->bucketCount; ++k) this->unlockBucket(k);
    this->eventQueueLock.lock();
    for (int k = 0; k < this->bucketCount; ++k) leftOver[k] = !bucketEventQueue[k].empty();
  }

  // Picks up the buckets whose holder left events behind, where the bucket
  // is free now.
  bool processWaiting() override REQUIRES(this->eventQueueLock) {
    bool more = false;
    for (int k = 0; k < this->bucketCount; ++k) {
      if (!leftOver[k]) continue;
      if (this->tryLockBucket(k, WRITELOCK)) drain(k);
      more = more || leftOver[k];
    }
    return more;
  }

  // Drops the bucket queues' events; a holder inside the operator
  // meanwhile finds its queue empty once it takes the lock again.
  int discardBucketQueues() EXCLUDES(this->eventQueueLock) {
    std::vector<utils::BufferGC*> handles;
    {
      core::lang::Guard guard(this->eventQueueLock);
      for (int k = 0; k < this->bucketCount; ++k) {
        handles.insert(handles.end(), bucketEventQueue[k].begin(), bucketEventQueue[k].end());
        bucketEventQueue[k].clear();
        leftOver[k] = false;
      }
    }
    for (utils::BufferGC* handle : handles) Base::release(handle);
    return static_cast<int>(handles.size());
  }

  // Processes up to processingSize events of bucket k's queue, oldest
  // first, then releases the bucket's lock; once processing is stopped (a
  // checkpoint point that handed the state over) the rest stays queued.
  // Entered with eventQueueLock and bucket k's lock held, left with
  // eventQueueLock held.
  void drain(int k) REQUIRES(this->eventQueueLock) {
    processQueued(k, static_cast<size_t>(processingSize));
    leftOver[k] = !bucketEventQueue[k].empty();
    this->unlockBucket(k);
  }

  // Processes up to `most` events of bucket k's queue, oldest first, while
  // processing is on. Entered and left with eventQueueLock and bucket k's
  // lock held.
  void processQueued(int k, size_t most) REQUIRES(this->eventQueueLock) {
    std::deque<utils::BufferGC*>& queue = bucketEventQueue[k];
    for (size_t n = 0; n < most && !queue.empty() && this->startedProcessing.load(); ++n) {
      utils::BufferGC* handle = queue.front();
      queue.pop_front();
      void* state = this->enterBucket(k, handle->castAs<Event>());
      this->runUnlocked(this->eventQueueLock, [&] {
        this->runOperator(handle, state, k);
        Base::release(handle);
      });
    }
  }

  // Per bucket; one reference per entry.
  std::vector<std::deque<utils::BufferGC*>> bucketEventQueue GUARDED_BY(this->eventQueueLock);
  // Per bucket: events were left queued when the last holder let go.
  std::vector<bool> leftOver GUARDED_BY(this->eventQueueLock);
  int processingSize;  // most events a holder processes per call
  int queueSize;       // a longer bucket queue makes the adding thread wait

 private:
  static void refuse(interface::OperatorConfigImpl* config, const char* key, int value, int minimum) {
    throw new core::lang::RuntimeException(std::string("Operator parameter ") + key + " of operator " +
                                           config->getOperatorName() + " must be at least " +
                                           std::to_string(minimum) + ": " + std::to_string(value));
  }
};

}  // namespace noorderdelegate
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDERDELEGATE_DELEGATINGSLICECONTAINER_H_
