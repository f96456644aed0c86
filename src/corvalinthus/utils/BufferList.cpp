#include "corvalinthus/utils/BufferList.h"

#include <iterator>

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
  for (BufferGC* handle : handles) BufferGC::unref(handle);
  handles.clear();
}

// The nodes are in place before the reference is taken, so a failed
// allocation leaves no reference behind (and no view without its event).
int BufferList::addEvent(BufferGC* bufferGC) {
  layers::Event* event = bufferGC->castAs<layers::Event>();
  if (handles.size() == handles.capacity()) handles.reserve(handles.empty() ? 64 : 2 * handles.capacity());
  std::list<BufferGC*>::iterator first = buffersGC.end();
  try {
    append(event->getBufferGCMetadata());
    first = std::prev(buffersGC.end());
    append(event->getBufferGCPayload());
  } catch (...) {
    if (first != buffersGC.end()) {
      size -= (*first)->getSize();
      spareNodes.splice(spareNodes.end(), buffersGC, first);
    }
    throw;
  }
  bufferGC->incReferenceCounter();
  handles.push_back(bufferGC);
  return size;
}

void BufferList::append(BufferGC* view) {
  if (spareNodes.empty()) {
    buffersGC.push_back(view);
  } else {
    buffersGC.splice(buffersGC.end(), spareNodes, spareNodes.begin());
    buffersGC.back() = view;
  }
  size += view->getSize();
}

}  // namespace utils
}  // namespace corvalinthus
