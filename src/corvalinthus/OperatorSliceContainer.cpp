/*
 * Out-of-line empty constructor and virtual destructor of the abstract slice container.
 */
#include "corvalinthus/OperatorSliceContainer.h"

namespace corvalinthus {

OperatorSliceContainer::OperatorSliceContainer() {}

OperatorSliceContainer::~OperatorSliceContainer() {}

}  // namespace corvalinthus
