// The engine's StateAccess: the bucket key and access type an operator sets
// for one event in Operator::stateAccess. A slice container creates one per
// event (key -1, WRITELOCK), passes it to the operator and reads both values
// back. Plain values, no lock: used by the one thread that handles the event.
#ifndef CORVALINTHUS_INTERFACE_STATEACCESSIMPL_H_
#define CORVALINTHUS_INTERFACE_STATEACCESSIMPL_H_

#include "corvalinthus/StateAccess.h"

namespace corvalinthus {
namespace interface {

class StateAccessImpl : public corvalinthus::StateAccess {
 public:
  StateAccessImpl() {}
  ~StateAccessImpl() override {}

  int getKey() { return key; }
  void setKey(int key) override { this->key = key; }
  AccessType getAccessType() { return accessType; }
  void setAccessType(AccessType accessType) override { this->accessType = accessType; }

 private:
  int key = -1;                        // the state bucket; -1: no state
  AccessType accessType = WRITELOCK;   // bucket lock side
};

}  // namespace interface
}  // namespace corvalinthus

#endif  // CORVALINTHUS_INTERFACE_STATEACCESSIMPL_H_
