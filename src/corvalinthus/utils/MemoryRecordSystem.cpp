/*
 * Releases a system block according to the record's type. The untyped constructors reject the
 * object type, so an object deleter is always set on that path.
 */
#include "corvalinthus/utils/MemoryRecordSystem.h"

#include <cstdlib>
#include <string>

#include "core/lang/RuntimeException.h"

namespace corvalinthus {
namespace utils {

MemoryRecordSystem::MemoryRecordSystem(void* buf) : MemoryRecordSystem(buf, kArray) {}

MemoryRecordSystem::MemoryRecordSystem(void* buf, int type) : MemoryRecord(buf, type), objectDeleter(nullptr) {
  // kObject needs a deleter that only the protected constructor, called from forObject(), can
  // provide.
  if (type != kArray && type != kMalloc) {
    throw new core::lang::RuntimeException("MemoryRecordSystem: type " + std::to_string(type) +
                                           " needs the object's type (forObject)");
  }
}

MemoryRecordSystem::~MemoryRecordSystem() {
  switch (type) {
    case kArray:
      delete[] static_cast<char*>(buf);
      break;
    case kMalloc:
      free(buf);
      break;
    default:
      // Skips a null object; the other two branches rely on delete[] and free accepting null.
      if (buf != nullptr) objectDeleter(buf);
      break;
  }
}

}  // namespace utils
}  // namespace corvalinthus
