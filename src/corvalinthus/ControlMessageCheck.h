// Envelope check for received control messages. A ControlMessage read off a
// frame is dispatched only when it names a known type and carries exactly the
// one sub-message that type calls for: types 1 to 15 the field numbered
// type + 1, LayerSliceControlMessage the field 17, CloseConnectionMessage and
// ShutDownNodeMessage none. Proto2 reports type() as DeployOperatorMessage
// when the field is absent (an empty body, or an enum value this build does
// not know), so a reader must never switch on type() without this check.
//
// Stateless; callable from any thread. Required fields inside the
// sub-message are the parser's concern (ParseFromArray rejects a body that
// lacks one).
#ifndef CORVALINTHUS_CONTROLMESSAGECHECK_H_
#define CORVALINTHUS_CONTROLMESSAGECHECK_H_

#include "ControlMessage.pb.h"

namespace corvalinthus {

class ControlMessageCheck {
 public:
  // Field number of the sub-message that `type` carries; 0 for the types
  // that carry none and for values outside the enum.
  static int subMessageField(int type);

  // True when `message` has a known type and exactly its sub-message.
  static bool isWellFormed(const ControlMessage& message);

 private:
  ControlMessageCheck() = delete;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_CONTROLMESSAGECHECK_H_
