/*
 * Gives the Operator interface its out-of-line, empty constructor and destructor.
 */
#include "corvalinthus/Operator.h"

namespace corvalinthus {

Operator::Operator() {}

Operator::~Operator() {}

}  // namespace corvalinthus
