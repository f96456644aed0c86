/*
 * Defines the empty constructor and virtual destructor of the ActionRecord interface.
 */
#include "corvalinthus/ActionRecord.h"

namespace corvalinthus {

ActionRecord::ActionRecord() {}

ActionRecord::~ActionRecord() {}

}  // namespace corvalinthus
