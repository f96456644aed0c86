/*
 * Builds and frees the completion record: the constructor copies the payload text into an array
 * the record owns, the destructor frees it, and the getters return the stored fields.
 */
#include "corvalinthus/utils/ActionCompletedRecord.h"

#include <cstring>

namespace corvalinthus {
namespace utils {

ActionCompletedRecord::ActionCompletedRecord(bool success, int transactionToken, char* payload)
    : success(success), transactionToken(transactionToken) {
  // A null payload is stored as an empty copy, so getPayload never returns null.
  const char* text = payload == nullptr ? "" : payload;
  size_t length = std::strlen(text);
  this->payload = new char[length + 1];
  std::memcpy(this->payload, text, length + 1);
}

ActionCompletedRecord::~ActionCompletedRecord() { delete[] payload; }

bool ActionCompletedRecord::isSuccess() { return success; }
int ActionCompletedRecord::getTransactionToken() { return transactionToken; }
char* ActionCompletedRecord::getPayload() { return payload; }

}  // namespace utils
}  // namespace corvalinthus
