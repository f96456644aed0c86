// The event as the deterministic merge layer sees it: the common event with
// the merge's order on headers. Two events compare by timestamp, then by the
// operator id, slice id and bucket id of their origin, smaller first, so the
// order depends on the headers alone and never on arrival.
//
// Events reach a slice from the network and from local senders as plain
// layers::Event objects, so the order is also offered as a static function
// over any event; compareTo is the same order for an event of this type.
//
// Ownership and threads: as layers::Event; the order reads headers only.
#ifndef CORVALINTHUS_LAYERS_DETERMINISTIC_EVENT_H_
#define CORVALINTHUS_LAYERS_DETERMINISTIC_EVENT_H_

#include "corvalinthus/layers/Event.h"

namespace corvalinthus {
namespace layers {
namespace deterministic {

class Event : public layers::Event {
 public:
  using layers::Event::Event;

  // -1 when `a` comes first, 1 when `b` does, 0 when all four keys are equal.
  static int compare(const layers::Event* a, const layers::Event* b);
  int compareTo(const layers::Event* other) const { return compare(this, other); }
  // -1, 0 or 1 for two keys of the order, smaller first.
  template <typename T>
  static int order(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
  }
};

}  // namespace deterministic
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_DETERMINISTIC_EVENT_H_
