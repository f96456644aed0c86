/*
 * Allocates the record's two operator sets, both empty, at construction and deletes both with the
 * record.
 */
#include "corvalinthus/utils/OperatorRecord.h"

namespace corvalinthus {
namespace utils {

OperatorRecord::OperatorRecord() : upstreamOperators(new std::set<int>()), downstreamOperators(new std::set<int>()) {}

OperatorRecord::~OperatorRecord() {
  delete upstreamOperators;
  delete downstreamOperators;
}

}  // namespace utils
}  // namespace corvalinthus
