// One entry of the output finalizer of a deterministic merge slice: an
// output event (or the slice's end marker) together with the total order
// number of the input that produced it and its place among that input's
// outputs. Entries order by total order number, then sequence number, which
// is the order in which the finalizer releases them.
//
// Ownership: the finalizer owns the entry from the moment it is handed over
// and frees it once released or dropped; the entry itself owns nothing (the
// finalizer keeps the output's reference, and the input belongs to the
// processing thread). Threads: under the finalizer's lock.
#ifndef CORVALINTHUS_LAYERS_DETERMINISTICFIN_CONTAINERFINALIZER_H_
#define CORVALINTHUS_LAYERS_DETERMINISTICFIN_CONTAINERFINALIZER_H_

#include <cstdint>

namespace corvalinthus {
namespace utils {
class BufferGC;
}  // namespace utils

namespace layers {
namespace deterministicfin {

class ContainerFinalizer {
 public:
  ContainerFinalizer(int64_t totalOrderNo, int64_t sequenceNo, utils::BufferGC* bufferGCIn,
                     utils::BufferGC* bufferGCOut);
  virtual ~ContainerFinalizer();

  int64_t getTotalOrderNo() const { return totalOrderNo; }
  int64_t getSequenceNo() const { return sequenceNo; }
  utils::BufferGC* getBufferGCIn() const { return bufferGCIn; }
  utils::BufferGC* getBufferGCOut() const { return bufferGCOut; }

  // -1, 0 or 1: smaller total order number first, then smaller sequence.
  int compareTo(ContainerFinalizer* other);

 private:
  int64_t totalOrderNo;
  int64_t sequenceNo;
  utils::BufferGC* bufferGCIn;   // the processed input; may be gone when released
  utils::BufferGC* bufferGCOut;  // the output, or the slice's end marker
};

}  // namespace deterministicfin
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_DETERMINISTICFIN_CONTAINERFINALIZER_H_
