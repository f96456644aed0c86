/*
 * Gives the NetworkProbe interface its out-of-line, empty constructor and destructor.
 */
#include "corvalinthus/NetworkProbe.h"

namespace corvalinthus {

NetworkProbe::NetworkProbe() {}

NetworkProbe::~NetworkProbe() {}

}  // namespace corvalinthus
