/*
 * Gives the SliceProbe base class its empty constructor and destructor.
 */
#include "corvalinthus/SliceProbe.h"

namespace corvalinthus {

SliceProbe::SliceProbe() {}

SliceProbe::~SliceProbe() {}

}  // namespace corvalinthus
