/*
 * Builds log texts for the epoch layer types through the directory's text helpers. It also
 * computes what an event counts for in the queue sizes: handle size plus payload size.
 */
#include "corvalinthus/layers/virtualsynchrony/Epochs.h"

#include "corvalinthus/Directory.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchrony {

std::string Epochs::operatorName(int operatorId) { return Directory::operatorText(operatorId); }

std::string Epochs::upstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  return Directory::sliceTupleText(nodeId, operatorId, sliceId, sliceUId);
}

std::string Epochs::ownSlice(Layer* layer, int sliceId, int sliceUId) {
  // For example, operator name N, slice 2 and uid 7 give "(N/2/7)".
  return "(" + operatorName(layer->getOperatorId()) + "/" + std::to_string(sliceId) + "/" + std::to_string(sliceUId) +
         ")";
}

// Enqueue adds and dequeue subtracts this same sum for an event, so the queue size goes back to
// its old value once the event has left.
int Epochs::eventBytes(utils::BufferGC* bufferGC) {
  return bufferGC->getSize() + bufferGC->castAs<Event>()->getPayloadSize();
}

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus
