/*
 * Gives the Storage base class its empty constructor and destructor.
 */
#include "corvalinthus/Storage.h"

namespace corvalinthus {

Storage::Storage() {}

Storage::~Storage() {}

}  // namespace corvalinthus
