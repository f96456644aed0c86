#include "corvalinthus/utils/MemoryRecordUser.h"

#include <utility>

namespace corvalinthus {
namespace utils {

MemoryRecordUser::MemoryRecordUser(void* buf, std::shared_ptr<Operator> op, int type)
    : MemoryRecord(buf, type), op(std::move(op)) {}

// The handle is a member, so it is dropped only after the block is back.
MemoryRecordUser::~MemoryRecordUser() { op->onReleaseBuffer(buf, type == kEventBuffer ? EventBuffer : StateBuffer); }

}  // namespace utils
}  // namespace corvalinthus
