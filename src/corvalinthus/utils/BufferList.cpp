#include "corvalinthus/utils/BufferList.h"

#include "corvalinthus/layers/Event.h"

namespace corvalinthus {
namespace utils {

BufferList::BufferList() : size(0) {}

BufferList::~BufferList() { releaseViews(); }

void BufferList::clear() {
  releaseViews();
  spareNodes.splice(spareNodes.end(), buffersGC);
  size = 0;
}

void BufferList::releaseViews() {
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

// The node is in place before the reference is taken, so a failed
// allocation leaves no reference behind.
void BufferList::append(BufferGC* view) {
  if (spareNodes.empty()) {
    buffersGC.push_back(view);
  } else {
    buffersGC.splice(buffersGC.end(), spareNodes, spareNodes.begin());
    buffersGC.back() = view;
  }
  view->incReferenceCounter();
  size += view->getSize();
}

}  // namespace utils
}  // namespace corvalinthus
