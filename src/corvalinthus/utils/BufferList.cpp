#include "corvalinthus/utils/BufferList.h"

#include "corvalinthus/layers/Event.h"

namespace corvalinthus {
namespace utils {

BufferList::BufferList() : size(0) {}

BufferList::~BufferList() {
  for (BufferGC* view : buffersGC) {
    if (view->decReferenceCounterAndTryToGarbageCollect()) delete view;
  }
}

int BufferList::addEvent(BufferGC* bufferGC) {
  layers::Event* event = bufferGC->castAs<layers::Event>();
  append(event->getBufferGCMetadata());
  append(event->getBufferGCPayload());
  return size;
}

void BufferList::append(BufferGC* view) {
  view->incReferenceCounter();
  buffersGC.push_back(view);
  size += view->getSize();
}

}  // namespace utils
}  // namespace corvalinthus
