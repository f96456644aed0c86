/*
 * Stores the outcome of one control request. The constructor copies the three text payloads to the
 * heap and the destructor frees them. The action, the four numbers and the message pointer are
 * kept as given. The two setters change only the action and the message pointer, so the payload
 * getters return the same copies for the record's whole life.
 */
#include "corvalinthus/interface/ActionRecordImpl.h"

#include <cstring>

namespace corvalinthus {
namespace interface {

namespace {

// A heap copy of text, "" for null; freed with delete[].
char* copyText(const char* text) {
  // Null is replaced before strlen, which must not be given a null pointer; this way no payload
  // getter ever returns null.
  if (text == nullptr) {
    text = "";
  }
  size_t length = std::strlen(text);
  // length + 1 leaves room for the terminator, which the memcpy copies as well; for an absent text
  // that is a single byte.
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

ActionRecordImpl::ActionRecordImpl(corvalinthus::Action action, char* payload1, char* payload2, char* payload3,
                                   int payload4, int payload5, int payload6, int payload7, char* message)
    : action(action),
      payload1(copyText(payload1)),
      payload2(copyText(payload2)),
      payload3(copyText(payload3)),
      payload4(payload4),
      payload5(payload5),
      payload6(payload6),
      payload7(payload7),
      message(message) {}

// Only the three copies belong to the record; the message is left alone.
ActionRecordImpl::~ActionRecordImpl() {
  delete[] payload1;
  delete[] payload2;
  delete[] payload3;
}

corvalinthus::Action ActionRecordImpl::getAction() { return action; }
char* ActionRecordImpl::getPayload1() { return payload1; }
char* ActionRecordImpl::getPayload2() { return payload2; }
char* ActionRecordImpl::getPayload3() { return payload3; }
int ActionRecordImpl::getPayload4() { return payload4; }
int ActionRecordImpl::getPayload5() { return payload5; }
int ActionRecordImpl::getPayload6() { return payload6; }
int ActionRecordImpl::getPayload7() { return payload7; }
char* ActionRecordImpl::getMessage() { return message; }

void ActionRecordImpl::setAction(corvalinthus::Action action) { this->action = action; }
void ActionRecordImpl::setMessage(char* message) { this->message = message; }

}  // namespace interface
}  // namespace corvalinthus
