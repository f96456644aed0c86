/*
 * Gives the PerformanceProbe base class its empty constructor and destructor.
 */
#include "corvalinthus/PerformanceProbe.h"

namespace corvalinthus {

PerformanceProbe::PerformanceProbe() {}

PerformanceProbe::~PerformanceProbe() {}

}  // namespace corvalinthus
