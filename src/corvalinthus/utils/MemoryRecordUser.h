// The record of a block an operator made and handed to the engine: a payload
// it emitted (type kEventBuffer) or the data of a state buffer it serialized
// (any other type, the layers use kStateBuffer). Deleting the record gives the
// block back through Operator::onReleaseBuffer with EventBuffer or
// StateBuffer; the operator frees or reuses it.
//
// Lifetime contract: the record holds a shared owner handle on the operator,
// so the operator object stays alive until the last of its blocks is back,
// even when its slice was removed while batches, queues or logs still held
// the block. Whoever creates the handle (the operator's container) gives it a
// deleter that does everything the operator's code needs to outlive: delete
// the object through its virtual destructor and only then let go of the
// plug-in library. The record calls onReleaseBuffer first and drops its
// handle afterwards, so that deleter may run on whichever thread released the
// last view, right after the operator's last onReleaseBuffer call.
//
// Threads as for MemoryRecord.
#ifndef CORVALINTHUS_UTILS_MEMORYRECORDUSER_H_
#define CORVALINTHUS_UTILS_MEMORYRECORDUSER_H_

#include <memory>

#include "corvalinthus/Operator.h"
#include "corvalinthus/utils/MemoryRecord.h"

namespace corvalinthus {
namespace utils {

class MemoryRecordUser : public MemoryRecord {
 public:
  static constexpr int kEventBuffer = 0;
  static constexpr int kStateBuffer = 1;

  // op must not be null.
  MemoryRecordUser(void* buf, std::shared_ptr<Operator> op, int type);
  virtual ~MemoryRecordUser();

 private:
  std::shared_ptr<Operator> op;  // keeps the operator (and its code) alive
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_MEMORYRECORDUSER_H_
