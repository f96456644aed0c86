// What the epoch layer types (virtualsynchrony and its closed-epoch delay,
// virtualsynchronydelayagree, and their delegating variants) share besides
// their slice callbacks: how their log lines show an operator, an upstream
// slice and the own slice, what an event counts for in the queue sizes, and
// how many empty epochs one event may create on its way to its own.
//
// Ownership: none; class operations only. Threads: any; the texts read the
// node's directory, which has a lock of its own.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_EPOCHS_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_EPOCHS_H_

#include <cstdint>
#include <string>

namespace corvalinthus {
namespace utils {
class BufferGC;
}  // namespace utils

namespace layers {

class Layer;

namespace virtualsynchrony {

class Epochs {
 public:
  // Most empty epochs one event may create on its way to its own epoch;
  // a larger jump ahead creates the event's epoch alone, so a far-off
  // timestamp cannot make the slice allocate without bound.
  static constexpr int64_t kMaxCreatedEpochs = 1024;

  // The operator's name, or its number where no directory exists.
  static std::string operatorName(int operatorId);
  // An upstream slice as the registration lines show it.
  static std::string upstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId);
  // "(own operator/sliceId/sliceUId)" for the registration lines.
  static std::string ownSlice(Layer* layer, int sliceId, int sliceUId);
  // Bytes an event counts for: its handle and its payload.
  static int eventBytes(utils::BufferGC* bufferGC);

 private:
  Epochs() = delete;
};

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_EPOCHS_H_
