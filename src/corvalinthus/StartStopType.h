// The three activity modes of a slice, switched independently by
// Layer::start/stop and OperatorSliceContainer::start/stop. Stateless
// helpers; any thread.
#ifndef CORVALINTHUS_STARTSTOPTYPE_H_
#define CORVALINTHUS_STARTSTOPTYPE_H_

namespace corvalinthus {

enum StartStopType {
  CONSUME = 0,   // delivered events are accepted into the slice's queue
  GENERATE = 1,  // generator requests call Operator::generate
  PROCESS = 2,   // processing requests dequeue events and call the operator
};

// The text used in log lines: "CONSUME", "GENERATE", "PROCESS", and
// "UNKNOWN" for any other value (a received request may carry one).
const char* startStopTypeName(int startStopType);

// True for the three values above; a request with any other value changes
// no mode.
bool isStartStopType(int startStopType);

}  // namespace corvalinthus

#endif  // CORVALINTHUS_STARTSTOPTYPE_H_
