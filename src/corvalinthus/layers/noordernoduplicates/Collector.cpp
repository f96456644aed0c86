#include "corvalinthus/layers/noordernoduplicates/Collector.h"

namespace corvalinthus {
namespace layers {
namespace noordernoduplicates {

Collector::~Collector() { sendPending(); }

}  // namespace noordernoduplicates
}  // namespace layers
}  // namespace corvalinthus
