/*
 * Defines the empty constructor and virtual destructor of the CPUProbe interface.
 */
#include "corvalinthus/CPUProbe.h"

namespace corvalinthus {

CPUProbe::CPUProbe() {}

CPUProbe::~CPUProbe() {}

}  // namespace corvalinthus
