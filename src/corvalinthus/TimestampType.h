// The form of a slice's per-bucket state timestamps, chosen by the operator
// parameter "timestampType": "simple" (the default) or "vector".
#ifndef CORVALINTHUS_TIMESTAMPTYPE_H_
#define CORVALINTHUS_TIMESTAMPTYPE_H_

namespace corvalinthus {

enum TimestampType {
  SIMPLE = 0,  // corvalinthus::layers::StateTimestampSimple
  VECTOR = 1,  // corvalinthus::layers::StateTimestampVector
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_TIMESTAMPTYPE_H_
