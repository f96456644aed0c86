// One action completion waiting in the node's completion queue: the outcome
// a receiver reported for one transaction token. The node builds one per
// received ActionCompletedMessage (success exactly when its result is
// SUCCESS), queues it, hands its fields to the manager container when it is
// delivered and then deletes it.
//
// Ownership: the record owns a copy of the payload text with its
// terminating NUL (a null payload is kept as ""); getPayload returns that
// copy, valid until the record is deleted.
//
// Threads: immutable after construction; created on the thread that
// received the completion, delivered and deleted on an I/O thread.
#ifndef CORVALINTHUS_UTILS_ACTIONCOMPLETEDRECORD_H_
#define CORVALINTHUS_UTILS_ACTIONCOMPLETEDRECORD_H_

namespace corvalinthus {
namespace utils {

class ActionCompletedRecord {
 public:
  ActionCompletedRecord(bool success, int transactionToken, char* payload);
  virtual ~ActionCompletedRecord();

  bool isSuccess();
  int getTransactionToken();
  char* getPayload();

 private:
  ActionCompletedRecord(const ActionCompletedRecord&) = delete;
  ActionCompletedRecord& operator=(const ActionCompletedRecord&) = delete;

  bool success;
  int transactionToken;
  char* payload;  // owned, never null
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_ACTIONCOMPLETEDRECORD_H_
