#include "corvalinthus/ProgramOptionsArgumentType.h"

#include <utility>

namespace corvalinthus {

// The base keeps only the address of myValue and writes to it in notify(),
// long after construction has finished.
ProgramOptionsArgumentType::ProgramOptionsArgumentType(std::string name)
    : boost::program_options::typed_value<std::string>(&myValue), myName(std::move(name)) {}

std::string ProgramOptionsArgumentType::name() const { return myName; }

}  // namespace corvalinthus
