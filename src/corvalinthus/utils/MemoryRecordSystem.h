// The record of a block the system allocated. Deleting the record releases
// the block the way it was made, chosen by the record's type:
//   kArray  (0) array new       -> array delete
//   kMalloc (1) malloc / calloc -> free
//   kObject (2) an object with a virtual destructor (an event object, for
//               instance) -> deleted through its own type
// A type-2 record is made only with forObject(), which keeps the object's
// static type, because a void* cannot be deleted as an object. The untyped
// constructors accept types 0 and 1 only.
//
// Ownership and threads as for MemoryRecord.
#ifndef CORVALINTHUS_UTILS_MEMORYRECORDSYSTEM_H_
#define CORVALINTHUS_UTILS_MEMORYRECORDSYSTEM_H_

#include <type_traits>

#include "corvalinthus/utils/MemoryRecord.h"

namespace corvalinthus {
namespace utils {

class MemoryRecordSystem : public MemoryRecord {
 public:
  static constexpr int kArray = 0;
  static constexpr int kMalloc = 1;
  static constexpr int kObject = 2;

  // An array-new block.
  explicit MemoryRecordSystem(void* buf);
  // type kArray or kMalloc; any other type throws core::lang::RuntimeException*.
  MemoryRecordSystem(void* buf, int type);
  virtual ~MemoryRecordSystem();

  // A record of type kObject that deletes object as a T.
  template <class T>
  static MemoryRecordSystem* forObject(T* object) {
    static_assert(std::has_virtual_destructor<T>::value, "objects are released through their virtual destructor");
    return new MemoryRecordSystem(object, &deleteAs<T>);
  }

 protected:
  typedef void (*ObjectDeleter)(void*);

  // A record of type kObject whose deleter releases the object; for
  // records that keep their object in a block of their own.
  MemoryRecordSystem(void* object, ObjectDeleter deleter) : MemoryRecord(object, kObject), objectDeleter(deleter) {}

 private:
  template <class T>
  static void deleteAs(void* object) {
    delete static_cast<T*>(object);
  }

  // Set only for kObject: deletes buf through its static type.
  ObjectDeleter objectDeleter;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_MEMORYRECORDSYSTEM_H_
