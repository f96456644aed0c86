#include "corvalinthus/utils/BufferBatchLocal.h"

#include <sched.h>

#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/ScopeGuard.h"
#include "core/util/Logging.h"
#include "corvalinthus/layers/Event.h"

namespace corvalinthus {
namespace utils {

namespace {

// Bytes of an event as a packet would carry it: its header and payload.
int64_t eventBytes(BufferGC* handle) {
  return layers::EventMetadata::kSize + handle->castAs<layers::Event>()->getPayloadSize();
}

}  // namespace

BufferBatchLocal::BufferBatchLocal(int nodeId, int operatorId, int sliceId, int threshold, DataPacketSender* node)
    : BufferBatch(nodeId, operatorId, sliceId, threshold, node),
      held(0),
      openBytes(0),
      pendingBytes(0),
      delivering(false) {
  logger = core::util::getLogger("corvalinthus.utils.BufferBatchLocal");
}

BufferBatchLocal::~BufferBatchLocal() {
  for (BufferGC* handle : open) BufferGC::unref(handle);
  for (BufferGC* handle : pending) BufferGC::unref(handle);
}

void BufferBatchLocal::addEvent(BufferGC* bufferGC) {
  int64_t bytes = eventBytes(bufferGC);
  RunGather* gather = RunGather::current();
  if (bytes > getThreshold() && held.load(std::memory_order_acquire) == 0) {
    if (gather != nullptr && gathersRuns) {
      gather->add(this, bufferGC, bytes);
      return;
    }
    // The caller's reference keeps the event for the delivery.
    deliverLocal(&bufferGC, 1, bytes);
    return;
  }
  // What this thread gathered before goes first, so that its events keep
  // their order.
  if (gather != nullptr) gather->deliver();
  bufferGC->incReferenceCounter();
  // The batch's reference goes back when the event cannot be kept.
  auto keep = core::lang::makeScopeGuard([bufferGC] { BufferGC::unref(bufferGC); });
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  open.push_back(bufferGC);
  keep.dismiss();
  openBytes += bytes;
  held.fetch_add(1, std::memory_order_relaxed);
  if (openBytes <= getThreshold() && !heldTooLong()) return;
  closeOpen();
  if (delivering) return;
  delivering = true;
  deliverPending();
}

void BufferBatchLocal::flush() {
  if (RunGather* gather = RunGather::current()) gather->deliver();
  for (;;) {
    {
      core::lang::Guard<core::lang::SpinLock> guard(lock);
      if (!delivering) {
        if (!open.empty()) closeOpen();
        delivering = true;
        deliverPending();
        return;
      }
    }
    // Another thread delivers: it goes on until nothing is pending, so once
    // it has let go, everything added before this call has arrived.
    sched_yield();
  }
}

void BufferBatchLocal::closeOpen() {
  if (pending.empty()) {
    pending.swap(open);
  } else {
    pending.insert(pending.end(), open.begin(), open.end());
    open.clear();
  }
  pendingBytes += openBytes;
  openBytes = 0;
}

void BufferBatchLocal::deliverPending() {
  // However a delivery ends, the role is given up and what this thread took
  // is released, so the batch stays usable; a failed delivery takes the
  // lock again for the caller's guard.
  auto role = core::lang::makeScopeGuard([this]() ACQUIRE(lock) {
    for (BufferGC* handle : out) BufferGC::unref(handle);
    const int64_t dropped = static_cast<int64_t>(out.size());
    out.clear();
    lock.lock();
    held.fetch_sub(dropped, std::memory_order_release);
    delivering = false;
  });
  while (!pending.empty()) {
    out.swap(pending);
    int64_t bytes = pendingBytes;
    pendingBytes = 0;
    // Delivered without the lock, which the adders need meanwhile.
    lock.unlock();
    // The destination takes its own references; the batch's go back after.
    deliverLocal(out.data(), static_cast<int>(out.size()), bytes);
    for (BufferGC* handle : out) BufferGC::unref(handle);
    const int64_t delivered = static_cast<int64_t>(out.size());
    out.clear();
    lock.lock();
    held.fetch_sub(delivered, std::memory_order_release);
  }
  if (open.empty()) noteNothingHeld();
  delivering = false;
  role.dismiss();
}

// RunGather ------------------------------------------------------------------

BufferBatchLocal::RunGather::RunGather() : outer(open) { open = this; }

BufferBatchLocal::RunGather::~RunGather() {
  const int gathered = count;
  try {
    deliver();
  } catch (...) {
    // deliver() gave every reference back already.
    CORV_LOG_ERROR(core::util::getLogger("corvalinthus.utils.BufferBatchLocal"),
                   "Delivery of " << gathered << " gathered events failed, the rest dropped: "
                                  << core::lang::CaughtException::message());
  }
  open = outer;
}

bool BufferBatchLocal::RunGather::handOver(BufferGC* handle) {
  sent = nullptr;
  if (!sentKept) return false;
  sentKept = false;
  keep(handle);
  return true;
}

void BufferBatchLocal::RunGather::add(BufferBatchLocal* batch, BufferGC* handle, int64_t eventBytes) {
  if (count == kMost) deliver();
  if (handle == sent) {
    sentKept = true;
  } else {
    handle->incReferenceCounter();
    keep(handle);
  }
  batches[count] = batch;
  handles[count] = handle;
  bytes[count] = eventBytes;
  ++count;
}

void BufferBatchLocal::RunGather::keep(BufferGC* handle) {
  // Every kept reference stands for an event gathered since the last
  // delivery, so a full list means a full gather: delivering empties both.
  if (keptCount == kMost) deliver();
  kept[keptCount++] = handle;
}

void BufferBatchLocal::RunGather::deliver() {
  // However a delivery ends, nothing stays gathered and every reference
  // goes back.
  auto done = core::lang::makeScopeGuard([this] { dropGathered(); });
  for (int from = 0; from < count;) {
    BufferBatchLocal* batch = batches[from];
    int to = from;
    int64_t total = 0;
    while (to < count && batches[to] == batch) total += bytes[to++];
    batch->deliverLocal(handles + from, to - from, total);
    from = to;
  }
}

void BufferBatchLocal::RunGather::dropGathered() {
  count = 0;
  const int n = keptCount;
  keptCount = 0;
  for (int i = 0; i < n; ++i) BufferGC::unref(kept[i]);
}

}  // namespace utils
}  // namespace corvalinthus
