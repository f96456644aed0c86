/*
 * Out-of-line constructors: the one-argument form uses type 0, and the count starts at zero.
 */
#include "corvalinthus/utils/MemoryRecord.h"

namespace corvalinthus {
namespace utils {

MemoryRecord::MemoryRecord(void* buf) : MemoryRecord(buf, 0) {}

MemoryRecord::MemoryRecord(void* buf, int type) : buf(buf), type(type), referenceCounter(0) {}

MemoryRecord::~MemoryRecord() {}

}  // namespace utils
}  // namespace corvalinthus
