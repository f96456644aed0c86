// Makes event handles whose view, record and event object share one pooled
// block. A handle made here behaves as one from Event::newHandle: its data is
// the event, its size sizeof(T), its record (type kObject) destroys the event
// through its virtual destructor when the last reference goes, and the
// holder deletes the view when its collect says so. Only the memory is
// shared: the block goes back to the pool once both the record and the view
// are gone, in whichever order and on whichever threads that happens.
//
// Ownership: the block belongs to the handle's view and record together.
// Threads: any thread may make a handle; releasing follows BufferGC.
#ifndef CORVALINTHUS_LAYERS_EVENTHANDLE_H_
#define CORVALINTHUS_LAYERS_EVENTHANDLE_H_

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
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
