/*
 * Defines the empty constructor and virtual destructor of the CloudControl interface.
 */
#include "corvalinthus/CloudControl.h"

namespace corvalinthus {

CloudControl::CloudControl() {}

CloudControl::~CloudControl() {}

}  // namespace corvalinthus
