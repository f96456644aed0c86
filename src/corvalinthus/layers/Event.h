// One event inside a node: its 64-byte header and its payload as two counted
// views (BufferGC), so that several slices, batches and logs can hold the
// same bytes without copying them. The event holds one reference on each
// view and gives both back when it is destroyed. Events themselves travel as
// handles: a BufferGC whose data is the Event object, owned by a
// MemoryRecordSystem of type kObject.
//
// Threads: the header is written only by the event's creator before the
// handle is shared; afterwards the event is read-only. Reference counting is
// thread-safe.
#ifndef CORVALINTHUS_LAYERS_EVENT_H_
#define CORVALINTHUS_LAYERS_EVENT_H_

#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {

class EventMetadata;

class Event {
 public:
  // Adopts two existing views, one more reference on each.
  Event(utils::BufferGC* bufferGCMetadata, utils::BufferGC* bufferGCPayload);
  virtual ~Event();

  EventMetadata* getMetadata() { return metadata; }
  void* getPayload() { return payload; }
  utils::BufferGC* getBufferGCMetadata() { return bufferGCMetadata; }
  utils::BufferGC* getBufferGCPayload() { return bufferGCPayload; }

 private:
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  EventMetadata* metadata;            // the header bytes viewed as the record
  utils::BufferGC* bufferGCMetadata;  // one reference held
  void* payload;                      // first payload byte
  utils::BufferGC* bufferGCPayload;   // one reference held
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_EVENT_H_
