// The outcome of one control request, handed to Manager::onActionCompleted.
// Implemented by the engine, read by the manager.
//
// Ownership: the record and every text its getters return belong to the
// engine and are valid only during the onActionCompleted call that receives
// the record; a manager copies what it wants to keep.
//
// Threads: read on the thread that delivers it (see Manager.h); the record
// is not shared with any other thread during the call.
//
// What the payloads hold, by outcome (unnamed payloads are "" or 0):
//   create operator (1, 2)          payload1 operator name
//   remove operator (3, 4)          payload1 operator name, payload4 operator id
//   wire, unwire operator (5 to 8)  payload1/payload2 source/destination
//                                   operator name, payload4/payload5 their ids
//   DeployOperatorSlice_FAILED, request refused or deployment failed on the
//                                   node: payload1 node name, payload2
//                                   operator name, payload4 node id, payload5
//                                   operator id, payload6 slice id, payload7
//                                   slice uid
//   DeployOperatorSlice_SUCCESS, and DeployOperatorSlice_FAILED when a wiring
//                                   of the deployed slice failed: payload4
//                                   slice uid
//   remove, launch, tear down, checkpoint, recover slice (11 to 40):
//                                   payload4 slice uid
//   sync slice (41, 42)             payload4/payload5 source/destination
//                                   slice uid
// payload3 is "" in every record.
//
// The order of the operations below is the virtual slot order every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_ACTIONRECORD_H_
#define CORVALINTHUS_ACTIONRECORD_H_

#include "corvalinthus/Action.h"

namespace corvalinthus {

class ActionRecord {
 public:
  ActionRecord();

  virtual Action getAction() = 0;
  // Never null; "" when the request sets none.
  virtual char* getPayload1() = 0;
  virtual char* getPayload2() = 0;
  virtual char* getPayload3() = 0;
  // 0 when the request sets none.
  virtual int getPayload4() = 0;
  virtual int getPayload5() = 0;
  virtual int getPayload6() = 0;
  virtual int getPayload7() = 0;
  // The outcome text: the request's description (creating, wiring and
  // unwiring operators) followed by the payload texts of the request's
  // completions, one per line. Null in the RemoveOperatorSlice_SUCCESS
  // records that report the slices of a lost node.
  virtual char* getMessage() = 0;

  virtual ~ActionRecord();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_ACTIONRECORD_H_
