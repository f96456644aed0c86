/*
 * Gives the Manager interface its out-of-line, empty constructor and destructor.
 */
#include "corvalinthus/Manager.h"

namespace corvalinthus {

Manager::Manager() {}

Manager::~Manager() {}

}  // namespace corvalinthus
