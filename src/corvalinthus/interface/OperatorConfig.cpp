/*
 * Gives the OperatorConfig interface its out-of-line, empty constructor and destructor.
 */
#include "corvalinthus/OperatorConfig.h"

namespace corvalinthus {

OperatorConfig::OperatorConfig() {}

OperatorConfig::~OperatorConfig() {}

}  // namespace corvalinthus
