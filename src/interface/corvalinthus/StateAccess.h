// Through this object an operator names, for one event, the state bucket the
// event is processed under and how that bucket is locked. The engine hands a
// fresh one to every Operator::stateAccess call with key -1 (no state) and
// access type WRITELOCK; whatever the operator leaves set decides the
// bucket lock taken around the following Operator::process call.
//
// Ownership: the engine's object, valid only during the call that receives
// it; an operator never keeps or deletes it. Threads: used only by the
// thread that runs that call.
//
// The operations below are in virtual slot order, which every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_STATEACCESS_H_
#define CORVALINTHUS_STATEACCESS_H_

#include "corvalinthus/AccessType.h"

namespace corvalinthus {

class StateAccess {
 public:
  StateAccess();

  // Slot 0. The state bucket index, 0 .. stateAccessBuckets - 1, or -1 for
  // none (a null state and no bucket lock). A value outside that range is
  // treated as -1, with a warning from the slice container.
  virtual void setKey(int key) = 0;
  // Slot 1. Shared (READLOCK) or exclusive (WRITELOCK) access to the bucket.
  virtual void setAccessType(AccessType accessType) = 0;

  virtual ~StateAccess();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_STATEACCESS_H_
