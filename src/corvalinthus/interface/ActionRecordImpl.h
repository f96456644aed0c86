// The engine's ActionRecord: the outcome of one control request as the
// manager reads it in Manager::onActionCompleted. A transaction creates it
// with NOOP and its request's payloads and sets the action and the outcome
// text just before the callback; the control API also builds bare ones for
// the slices of a lost node (no message).
//
// Ownership: the record owns copies of the three text payloads (an absent
// text is kept as ""); the message is not owned and must outlive the
// callback that reads it (null means no message). Whoever creates the record
// deletes it after the callback.
//
// Threads: built, filled and read on one thread at a time; the record itself
// takes no lock.
#ifndef CORVALINTHUS_INTERFACE_ACTIONRECORDIMPL_H_
#define CORVALINTHUS_INTERFACE_ACTIONRECORDIMPL_H_

#include "corvalinthus/ActionRecord.h"

namespace corvalinthus {
namespace interface {

class ActionRecordImpl : public corvalinthus::ActionRecord {
 public:
  ActionRecordImpl(corvalinthus::Action action, char* payload1, char* payload2, char* payload3, int payload4,
                   int payload5, int payload6, int payload7, char* message);
  ~ActionRecordImpl() override;

  corvalinthus::Action getAction() override;
  char* getPayload1() override;
  char* getPayload2() override;
  char* getPayload3() override;
  int getPayload4() override;
  int getPayload5() override;
  int getPayload6() override;
  int getPayload7() override;
  char* getMessage() override;

  void setAction(corvalinthus::Action action);
  // Keeps the pointer, not a copy.
  void setMessage(char* message);

 private:
  ActionRecordImpl(const ActionRecordImpl&) = delete;
  ActionRecordImpl& operator=(const ActionRecordImpl&) = delete;

  corvalinthus::Action action;
  char* payload1;  // owned, never null
  char* payload2;  // owned, never null
  char* payload3;  // owned, never null
  int payload4;
  int payload5;
  int payload6;
  int payload7;
  char* message;  // not owned; may be null
};

}  // namespace interface
}  // namespace corvalinthus

#endif  // CORVALINTHUS_INTERFACE_ACTIONRECORDIMPL_H_
