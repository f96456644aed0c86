#include "corvalinthus/layers/Event.h"

namespace corvalinthus {
namespace layers {

namespace {
void release(utils::BufferGC* view) {
  if (view->decReferenceCounterAndTryToGarbageCollect()) delete view;
}
}  // namespace

Event::Event(utils::BufferGC* bufferGCMetadata, utils::BufferGC* bufferGCPayload)
    : metadata(bufferGCMetadata->castAs<EventMetadata>()),
      bufferGCMetadata(bufferGCMetadata),
      payload(bufferGCPayload->getData()),
      bufferGCPayload(bufferGCPayload) {
  bufferGCMetadata->incReferenceCounter();
  bufferGCPayload->incReferenceCounter();
}

Event::~Event() {
  release(bufferGCMetadata);
  release(bufferGCPayload);
}

}  // namespace layers
}  // namespace corvalinthus
