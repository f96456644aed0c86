// One event inside a node: its 64-byte header and its payload as two counted
// views (BufferGC), so that several slices, batches and logs can hold the
// same bytes without copying them. The event holds one reference on each
// view and gives both back when it is destroyed; a view whose last
// reference that was is deleted, and a block whose record count reaches
// zero is released (freed, or returned to its operator).
//
// Events travel as handles: a BufferGC whose data is the Event object,
// owned by a MemoryRecordSystem of type kObject that deletes the event
// through its virtual destructor when the handle's last reference goes
// (newHandle()). Whoever keeps a handle holds one reference on it.
//
// Constructors write no header field: a header they allocate is all zero
// and a header they adopt keeps its bytes; the event's creator fills it.
//
// Threads: the header is written only by the event's creator before the
// handle is shared; afterwards the event is read-only and may be read by
// several threads at once. Reference counting is thread-safe.
#ifndef CORVALINTHUS_LAYERS_EVENT_H_
#define CORVALINTHUS_LAYERS_EVENT_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "corvalinthus/Operator.h"
#include "corvalinthus/layers/EventMetadata.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/BufferPool.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"

namespace corvalinthus {
namespace layers {

class Event {
 public:
  // A zero-filled header and a new payload of `size` bytes (contents
  // undefined), for Collector::allocEvent: up to 128 bytes the payload
  // follows the header in one pooled block with its record (both views
  // count on it), a larger one is an array-new block of its own behind a
  // pooled header. A negative size throws core::lang::RuntimeException*.
  explicit Event(int size);
  // A zero-filled header and the operator's own `size` bytes at `buf`, for
  // Collector::emitEvent. The block goes back through
  // op->onReleaseBuffer(buf, EventBuffer) exactly once, when its last view
  // is released; the shared owner keeps the operator (and its code) alive
  // until then. op must not be null; a negative size throws.
  Event(void* buf, int size, std::shared_ptr<Operator> op);
  // Views of the 64 header bytes at bufMetadata and of `size` payload bytes
  // at bufPayload, both counting on memoryRecord (the received packet's
  // block). For every record of a data packet.
  Event(void* bufMetadata, void* bufPayload, int size, utils::MemoryRecord* memoryRecord);
  // The given header and payload views, one more reference on each. For
  // local delivery of a batch.
  Event(utils::BufferGC* bufferGCMetadata, utils::BufferGC* bufferGCPayload);
  // A zero-filled header and the given payload view (one more reference),
  // for forwarding an input payload without copying it.
  explicit Event(utils::BufferGC* bufferGCPayload);
  // For EventHandle's event makers only: header and payload views that live
  // in the handle's block and count on its record; the event takes no
  // reference on them (it lives exactly as long as their references do).
  struct InBlock {};
  Event(InBlock, utils::BufferGC* headerView, utils::BufferGC* payloadView)
      : metadata(EventMetadata::at(headerView->getData())),
        bufferGCMetadata(headerView),
        payload(payloadView->getData()),
        bufferGCPayload(payloadView) {}
  virtual ~Event();

  // Event objects (of every event class) come from the per-thread block pool.
  static void* operator new(std::size_t size) { return utils::BufferPool::allocate(size); }
  static void operator delete(void* block, std::size_t size) { utils::BufferPool::release(block, size); }

  // A handle whose data is `event` and whose size is sizeof(T), owned by a
  // record that deletes the event as a T (through its virtual destructor).
  // The handle starts with no reference: its first keeper takes one.
  template <class T>
  static utils::BufferGC* newHandle(T* event) {
    return new utils::BufferGC(event, static_cast<int>(sizeof(T)), utils::MemoryRecordSystem::forObject(event));
  }

  EventMetadata* getMetadata() { return metadata; }
  void* getPayload() { return payload; }
  utils::BufferGC* getBufferGCMetadata() { return bufferGCMetadata; }
  utils::BufferGC* getBufferGCPayload() { return bufferGCPayload; }

  // The header's fields (see EventMetadata).
  int32_t getKey() const { return metadata->getKey(); }
  void setKey(int32_t key) { metadata->setKey(key); }
  int64_t getTimestamp() const { return metadata->getTimestamp(); }
  void setTimestamp(int64_t timestamp) { metadata->setTimestamp(timestamp); }
  int32_t getOperatorId() const { return metadata->getOperatorId(); }
  void setOperatorId(int32_t operatorId) { metadata->setOperatorId(operatorId); }
  int32_t getSliceId() const { return metadata->getSliceId(); }
  void setSliceId(int32_t sliceId) { metadata->setSliceId(sliceId); }
  int32_t getSliceUId() const { return metadata->getSliceUId(); }
  void setSliceUId(int32_t sliceUId) { metadata->setSliceUId(sliceUId); }
  int32_t getBucketId() const { return metadata->getBucketId(); }
  void setBucketId(int32_t bucketId) { metadata->setBucketId(bucketId); }
  int64_t getTimestampUpstream() const { return metadata->getTimestampUpstream(); }
  void setTimestampUpstream(int64_t timestamp) { metadata->setTimestampUpstream(timestamp); }
  int32_t getOperatorIdUpstream() const { return metadata->getOperatorIdUpstream(); }
  void setOperatorIdUpstream(int32_t operatorId) { metadata->setOperatorIdUpstream(operatorId); }
  int32_t getSliceIdUpstream() const { return metadata->getSliceIdUpstream(); }
  void setSliceIdUpstream(int32_t sliceId) { metadata->setSliceIdUpstream(sliceId); }
  int32_t getSliceUIdUpstream() const { return metadata->getSliceUIdUpstream(); }
  void setSliceUIdUpstream(int32_t sliceUId) { metadata->setSliceUIdUpstream(sliceUId); }
  int32_t getBucketIdUpstream() const { return metadata->getBucketIdUpstream(); }
  void setBucketIdUpstream(int32_t bucketId) { metadata->setBucketIdUpstream(bucketId); }
  bool isReplay() const { return metadata->isReplay(); }
  void setReplay(bool replay) { metadata->setReplay(replay); }
  int32_t getPayloadSize() const { return metadata->getPayloadSize(); }
  void setPayloadSize(int32_t payloadSize) { metadata->setPayloadSize(payloadSize); }

  // The header and then the payload view of each event of `handles`, in
  // order: the list a data packet of them is written from. No references
  // are taken; the handles' holders keep the views.
  static std::list<utils::BufferGC*> viewsOf(utils::BufferGC* const* handles, int count) {
    std::list<utils::BufferGC*> views;
    for (int i = 0; i < count; ++i) {
      Event* event = handles[i]->castAs<Event>();
      views.push_back(event->getBufferGCMetadata());
      views.push_back(event->getBufferGCPayload());
    }
    return views;
  }

 private:
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Takes a header view on which the event already holds its reference.
  void adoptHeader(utils::BufferGC* view);

  EventMetadata* metadata = nullptr;            // the header bytes viewed as the record
  utils::BufferGC* bufferGCMetadata = nullptr;  // one reference held
  void* payload = nullptr;                      // first payload byte
  utils::BufferGC* bufferGCPayload = nullptr;   // one reference held
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_EVENT_H_
