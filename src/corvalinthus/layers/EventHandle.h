// Makes event handles whose view, record and event object share one pooled
// block. A handle made here behaves as one from Event::newHandle: its data is
// the event, its size sizeof(T), its record (type kObject) destroys the event
// through its virtual destructor when the last reference goes, and the
// holder deletes the view when its collect says so. Only the memory is
// shared: the block goes back to the pool once both the record and the view
// are gone, which happens on the thread that lets the last reference go.
//
// make<T>(args) builds any event class from its constructor, whose views are
// blocks of their own. The event makers below (the engine's own events)
// build a plain Event whose header and payload views live in the block too
// and count their references on the handle's record, so that an event costs
// one block and every reference change on it, through the handle or
// through either view, one atomic operation on one counter:
// - the views' holders (a batch's list, a log) keep the whole event alive,
//   not only its bytes, and the event goes with the last of all its
//   references; a view made here is never to be deleted by its holder (its
//   collect never says so);
// - the payload's bytes belong to an owner record (the received frame's,
//   the operator's buffer, an engine block, or the handle's own record for
//   a payload inside the block), on which the event holds one reference
//   until it goes; the payload view names that owner as its memory record,
//   so an event that forwards the payload holds the owner, not this event;
// - a header the maker creates lies in the block, zero-filled.
//
// Ownership: the block belongs to the handle's view and record together.
// Threads: any thread may make a handle; releasing follows BufferGC.
#ifndef CORVALINTHUS_LAYERS_EVENTHANDLE_H_
#define CORVALINTHUS_LAYERS_EVENTHANDLE_H_

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {

class Operator;

namespace layers {

class EventHandle {
 public:
  // A handle with no reference yet (its first keeper takes one) on a T
  // built from `args`. An exception from T's constructor leaves nothing
  // behind.
  template <class T, class... Args>
  static utils::BufferGC* make(Args&&... args) {
    static_assert(std::has_virtual_destructor<T>::value, "events are destroyed through their virtual destructor");
    static_assert(alignof(T) <= kEventAlignment, "the event's place in the block is 16-byte aligned");
    void* block = allocate(sizeof(T));
    T* event;
    try {
      event = ::new (eventPlace(block)) T(std::forward<Args>(args)...);
    } catch (...) {
      discard(block, sizeof(T));
      throw;
    }
    return finish(block, event, sizeof(T), &destroy<T>);
  }

  // The engine's events, each a handle with no reference yet and a
  // zero-filled header unless said otherwise (see above). A negative size
  // throws core::lang::RuntimeException* and leaves nothing behind.
  //
  // A new payload of `size` bytes (contents undefined), for allocEvent.
  static utils::BufferGC* newEvent(int size);
  // The same with the caller's one reference already held, for a maker
  // that takes one at once (it costs no locked operation on a fresh block).
  static utils::BufferGC* newHeldEvent(int size);
  // The first `size` bytes of `payload`'s range (0 <= size <= its size, the
  // caller checks), for forwarding an input payload without a copy.
  static utils::BufferGC* forwardingEvent(utils::BufferGC* payload, int size);
  // The operator's own `size` bytes at `buf`, handed back through
  // op->onReleaseBuffer(buf, EventBuffer) once the event and its views are
  // gone; op must not be null.
  static utils::BufferGC* adoptingEvent(void* buf, int size, std::shared_ptr<Operator> op);
  // The header at `header` and `size` payload bytes at `payload`, both
  // inside the block of `owner` (a received frame's), which the event
  // counts on once; the header keeps its bytes.
  static utils::BufferGC* recordEvent(void* header, void* payload, int size, utils::MemoryRecord* owner);
  // The same with the caller's one reference already held (as newHeldEvent)
  // and nothing counted on `owner`: the caller counts all the events it
  // builds over the frame at once, before it shares any of them.
  static utils::BufferGC* heldRecordEvent(void* header, void* payload, int size, utils::MemoryRecord* owner);

 private:
  static constexpr std::size_t kEventAlignment = 16;
  typedef void (*Destroy)(void*);

  template <class T>
  static void destroy(void* event) {
    static_cast<T*>(event)->~T();
  }

  static void* allocate(std::size_t eventSize);
  static void* eventPlace(void* block);
  // Gives back a block whose event was never built.
  static void discard(void* block, std::size_t eventSize);
  // Builds the view and the record in the block around the built event.
  static utils::BufferGC* finish(void* block, void* event, std::size_t eventSize, Destroy destroy);

  EventHandle() = delete;
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_EVENTHANDLE_H_
