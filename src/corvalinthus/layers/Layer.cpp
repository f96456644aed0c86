#include "corvalinthus/layers/Layer.h"

namespace corvalinthus {
namespace layers {

Layer::Layer() {}

Layer::~Layer() {}

}  // namespace layers
}  // namespace corvalinthus
