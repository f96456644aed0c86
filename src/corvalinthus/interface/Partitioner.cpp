/*
 * Gives the Partitioner base class its empty constructor and destructor.
 */
#include "corvalinthus/Partitioner.h"

namespace corvalinthus {

Partitioner::Partitioner() {}

Partitioner::~Partitioner() {}

}  // namespace corvalinthus
