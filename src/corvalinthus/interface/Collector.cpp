/*
 * Gives the Collector interface its out-of-line, empty constructor and destructor.
 */
#include "corvalinthus/Collector.h"

namespace corvalinthus {

Collector::Collector() {}

Collector::~Collector() {}

}  // namespace corvalinthus
