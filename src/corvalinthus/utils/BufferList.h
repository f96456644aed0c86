// The header and payload views of several events, in the order added, for
// one data packet: the frame written from the list carries each event's
// header and payload back to back. The list holds one reference on each
// event whose views it keeps (and through it on both views) and gives them
// back when it is destroyed, so the blocks behind a frame live as long as
// any event of them is referenced anywhere. One reference per event, not
// one per view: an event costs one count change on the way into a packet
// and one on the way out.
//
// A batch that sends on the adding thread reuses one list for all its
// packets: clear() gives the references back like the destructor and keeps
// the list's nodes for the next events, so a sent packet costs no allocation.
//
// Ownership: the list owns its references (not the views it shares with the
// events). Threads: one thread at a time; the lists are filled under their
// batch's lock and sent by one thread.
#ifndef CORVALINTHUS_UTILS_BUFFERLIST_H_
#define CORVALINTHUS_UTILS_BUFFERLIST_H_

#include <cstdint>
#include <list>
#include <vector>

#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace utils {

class BufferList {
 public:
  BufferList();
  ~BufferList();

  // bufferGC is an event handle (its data is the event object). Appends the
  // event's header view and then its payload view and takes one reference
  // on the event; returns the new total size.
  int addEvent(BufferGC* bufferGC);
  // Gives every reference back, as the destructor does, and leaves the list
  // empty (size 0) for the next events.
  void clear();

  int getSize() { return size; }
  // For the gather write of the frame; the views stay the list's.
  std::list<BufferGC*>* getBuffers() { return &buffersGC; }

 private:
  BufferList(const BufferList&) = delete;
  BufferList& operator=(const BufferList&) = delete;

  void append(BufferGC* view);
  void releaseViews();

  std::list<BufferGC*> buffersGC;   // the views; each event's held through its handle
  std::list<BufferGC*> spareNodes;  // nodes kept by clear() for append(); no references
  int32_t size;                     // sum of the views' sizes
  std::vector<BufferGC*> handles;   // the events, one reference held on each
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_BUFFERLIST_H_
