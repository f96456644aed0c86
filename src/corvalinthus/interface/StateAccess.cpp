/*
 * Gives the StateAccess base class its empty constructor and destructor.
 */
#include "corvalinthus/StateAccess.h"

namespace corvalinthus {

StateAccess::StateAccess() {}

StateAccess::~StateAccess() {}

}  // namespace corvalinthus
