/*
 * Tracks one request that is answered through several tokens: each answer removes its token,
 * appends its payload to the message text and, on failure, marks the transaction failed. A
 * transaction counts as complete only once setNoMoreTokens has been called and its token set is
 * empty. The static scans onTransactionToken and onTransactionCompleted take completed
 * transactions out of the shared set under that set's lock. Outside it they run processActions on
 * each one and delete it. processActions either reports the outcome to the manager or hands a
 * first deploy or remove step to the issuer, and it advances or ends a migration.
 */
#include "corvalinthus/utils/Transaction.h"

#include <exception>
#include <string>

#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/Throwable.h"
#include "core/util/Logging.h"

namespace corvalinthus {
namespace utils {

namespace {

// A writable NUL-terminated copy of text, for the char* parameters of the
// follow-ups; lives as long as the vector.
std::vector<char> writableCopy(const std::string& text) {
  // An empty text gives a one-byte vector holding only the NUL, so data() always points at a valid
  // string.
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  return copy;
}

// Under transactionsSetLock: takes out of the set, in the set's order, every
// transaction for which isComplete says true.
template <typename Test>
std::vector<Transaction*> collectCompleted(std::set<Transaction*>* transactionsSet,
                                           core::lang::Lock* transactionsSetLock, Test isComplete) {
  std::vector<Transaction*> collected;
  // Only collecting runs under the set's lock; processing and deleting happen in the caller after
  // the guard is gone.
  core::lang::Guard<core::lang::Lock> guard(transactionsSetLock);
  for (auto it = transactionsSet->begin(); it != transactionsSet->end();) {
    // The test may change the transaction (onTransactionToken removes its token here), so it runs
    // exactly once per transaction per scan.
    if (isComplete(*it)) {
      collected.push_back(*it);
      it = transactionsSet->erase(it);
    } else {
      ++it;
    }
  }
  return collected;
}

}  // namespace

// The record starts as NOOP with three string payloads and four integer payloads and no message;
// message only seeds the text, and tokens come later through addTransactionToken.
Transaction::Transaction(corvalinthus::TransactionIssuer* cloudControlImpl, corvalinthus::Manager* manager,
                         ActionInternal action, char* payload1, char* payload2, char* payload3, int payload4,
                         int payload5, int payload6, int payload7, char* message)
    : logger(core::util::getLogger("corvalinthus.utils.Transaction")),
      cloudControlImpl(cloudControlImpl),
      manager(manager),
      actionInternal(action),
      actionRecord(new corvalinthus::interface::ActionRecordImpl(corvalinthus::NOOP, payload1, payload2, payload3,
                                                                  payload4, payload5, payload6, payload7, nullptr)),
      failed(false),
      transactionTokens(new std::set<int>()),
      transactionTokensLock(new core::lang::Lock()),
      noMoreTokens(false) {
  if (message != nullptr) {
    ss << message;
  }
}

Transaction::~Transaction() {
  // Leftover tokens are traced in debug builds only.
  CORV_DEBUG_ONLY(for (int transactionToken : *transactionTokens) {
    CORV_LOG_TRACE(logger, "Outstanding transaction token: " << transactionToken);
  });
  delete transactionTokens;
  delete transactionTokensLock;
  delete actionRecord;
}

void Transaction::addTransactionToken(int transactionToken) {
  core::lang::Guard<core::lang::Lock> guard(transactionTokensLock);
  transactionTokens->insert(transactionToken);
}

// Returns whether the transaction is now complete, even when the token is not its own. A foreign
// token adds no text and marks no failure. Example: tokens {7}, no more tokens set, (false, 7,
// "x") appends "x", fails the transaction and returns true.
bool Transaction::removeTransactionToken(bool success, int transactionToken, char* payload) {
  bool ours;
  {
    core::lang::Guard<core::lang::Lock> guard(transactionTokensLock);
    ours = transactionTokens->erase(transactionToken) > 0;
    if (ours) {
      // Answers are separated by line feeds, and the first text gets none.
      if (ss.tellp() > 0) {
        ss << '\n';
      }
      if (payload != nullptr) {
        ss << payload;
      }
    }
  }
  // setFailed takes the token lock itself, so it is called only after the guard's scope has ended.
  if (ours && !success) {
    setFailed();
  }
  return checkIfTransactionCompleted();
}

bool Transaction::checkIfTransactionCompleted() {
  // Until setNoMoreTokens, an empty set may only mean that no token has been added yet, so it does
  // not count as complete.
  if (!noMoreTokens.load()) {
    return false;
  }
  core::lang::Guard<core::lang::Lock> guard(transactionTokensLock);
  return transactionTokens->empty();
}

void Transaction::setFailed() {
  core::lang::Guard<core::lang::Lock> guard(transactionTokensLock);
  failed = true;
  // A success action moves to the next ActionInternal value, and any other action is kept as it
  // is.
  if (isSuccessActionInternal(actionInternal)) {
    actionInternal = static_cast<ActionInternal>(actionInternal + 1);
  }
}

void Transaction::setFailed(const std::string& reason) {
  addText(reason);
  setFailed();
}

void Transaction::addText(const std::string& line) {
  // The text is shared with removeTransactionToken, so it is appended under the same lock.
  core::lang::Guard<core::lang::Lock> guard(transactionTokensLock);
  if (ss.tellp() > 0) {
    ss << '\n';
  }
  ss << line;
}

// From here on, an empty token set counts as complete.
void Transaction::setNoMoreTokens() { noMoreTokens.store(true); }

void Transaction::processActions() {
  // Only the scan that collected this transaction touches it from here on;
  // the lock just orders these reads after the last completion's writes.
  int32_t action;
  std::string text;
  {
    core::lang::Guard<core::lang::Lock> guard(transactionTokensLock);
    action = actionInternal;
    text = ss.str();
  }

  CORV_LOG_DEBUG(logger, "Processing transaction: " << action);
  // An action outside 0 .. kActionInternalLast reaches neither the manager nor advanceMigration.
  if (action < 0 || action > kActionInternalLast) {
    CORV_LOG_ERROR(logger, "Unknown internal action " << action << "; no outcome reported");
    return;
  }

  // The copy outlives every call below that receives its data().
  std::vector<char> message = writableCopy(text);
  // A successful first step is passed to the issuer's stage two and reaches neither the manager
  // nor advanceMigration.
  if (action == InternalDeployOperatorSliceStep1_SUCCESS) {
    if (cloudControlImpl != nullptr) {
      cloudControlImpl->deployOperatorSliceStageTwo(actionRecord->getPayload7(), message.data());
    }
    return;
  }
  if (action == InternalRemoveOperatorSliceStep1_SUCCESS) {
    if (cloudControlImpl != nullptr) {
      cloudControlImpl->removeOperatorSliceStageTwo(actionRecord->getPayload4(), message.data());
    }
    return;
  }

  corvalinthus::Action outcome = toAction(action);
  // A NOOP outcome, or a missing manager, skips the report, but the migration is still advanced
  // below.
  if (outcome != corvalinthus::NOOP && manager != nullptr) {
    actionRecord->setAction(outcome);
    actionRecord->setMessage(message.data());
    try {
      manager->onActionCompleted(actionRecord);
    } catch (...) {
      // The manager's failure is logged by the scan; the migration goes on.
      actionRecord->setMessage(nullptr);
      advanceMigration(action);
      throw;
    }
    // The text dies with this frame; the record must not point at it.
    actionRecord->setMessage(nullptr);
  }
  // After the outcome: the next step's request may complete within this
  // call (its answers can be back before its own completion scan), and its
  // outcome must not reach the manager before this one.
  advanceMigration(action);
}

// Successes move a migration on, and failures end it with their step number. Both deploy steps
// fail as step 1, the first keyed by payload 7 and the second by payload 4. A sync is keyed by
// payload 5, and both remove steps fail as step 6.
void Transaction::advanceMigration(int32_t action) {
  if (cloudControlImpl != nullptr) {
    switch (action) {
      case InternalDeployOperatorSliceStep2_SUCCESS:
        cloudControlImpl->onMigrationStep1Completed(actionRecord->getPayload4());
        break;
      case InternalLaunchOperatorSliceConsume_SUCCESS:
        cloudControlImpl->onMigrationStep2Completed(actionRecord->getPayload4());
        break;
      case InternalSyncOperatorSlice_SUCCESS:
        cloudControlImpl->onMigrationStep3Completed(actionRecord->getPayload5());
        break;
      case InternalLaunchOperatorSliceAll_SUCCESS:
        cloudControlImpl->onMigrationStep4Completed(actionRecord->getPayload4());
        break;
      case InternalTeardownOperatorSliceAll_SUCCESS:
        cloudControlImpl->onMigrationStep5Completed(actionRecord->getPayload4());
        break;
      case InternalRemoveOperatorSliceStep2_SUCCESS:
        cloudControlImpl->onMigrationStep6Completed(actionRecord->getPayload4());
        break;
      // A failure of the request a migration waits for ends the migration.
      case InternalDeployOperatorSliceStep1_FAILED:
        cloudControlImpl->onMigrationStepFailed(1, actionRecord->getPayload7());
        break;
      case InternalDeployOperatorSliceStep2_FAILED:
        cloudControlImpl->onMigrationStepFailed(1, actionRecord->getPayload4());
        break;
      case InternalLaunchOperatorSliceConsume_FAILED:
        cloudControlImpl->onMigrationStepFailed(2, actionRecord->getPayload4());
        break;
      case InternalSyncOperatorSlice_FAILED:
        cloudControlImpl->onMigrationStepFailed(3, actionRecord->getPayload5());
        break;
      case InternalLaunchOperatorSliceAll_FAILED:
        cloudControlImpl->onMigrationStepFailed(4, actionRecord->getPayload4());
        break;
      case InternalTeardownOperatorSliceAll_FAILED:
        cloudControlImpl->onMigrationStepFailed(5, actionRecord->getPayload4());
        break;
      case InternalRemoveOperatorSliceStep1_FAILED:
      case InternalRemoveOperatorSliceStep2_FAILED:
        cloudControlImpl->onMigrationStepFailed(6, actionRecord->getPayload4());
        break;
      default:
        break;
    }
  }
}

// The set is iterated under its lock so that concurrent token changes cannot disturb the walk.
void Transaction::debugOutput() {
  CORV_LOG_DEBUG(logger, " Transaction dump:");
  core::lang::Guard<core::lang::Lock> guard(transactionTokensLock);
  for (int transactionToken : *transactionTokens) {
    CORV_LOG_DEBUG(logger, " Transaction token: " << transactionToken);
  }
}

void Transaction::onTransactionToken(std::set<Transaction*>* transactionsSet, core::lang::Lock* transactionsSetLock,
                                     bool success, int transactionToken, char* payload) {
  // Every transaction in the set is offered the token under the set's lock, and only those holding
  // it change.
  processCollected(collectCompleted(transactionsSet, transactionsSetLock, [&](Transaction* transaction) {
    return transaction->removeTransactionToken(success, transactionToken, payload);
  }));
}

void Transaction::onTransactionCompleted(std::set<Transaction*>* transactionsSet,
                                         core::lang::Lock* transactionsSetLock) {
  // Removes no token; it collects transactions that became complete without a new answer, for
  // example when setNoMoreTokens follows their last answer.
  processCollected(collectCompleted(transactionsSet, transactionsSetLock,
                                    [](Transaction* transaction) { return transaction->checkIfTransactionCompleted(); }));
}

void Transaction::processCollected(const std::vector<Transaction*>& collected) {
  // Exceptions are logged and not rethrown, so the rest of the batch is still processed, and each
  // transaction is deleted whether or not processActions threw.
  for (Transaction* transaction : collected) {
    try {
      transaction->processActions();
    } catch (core::lang::Throwable*) {
      CORV_LOG_ERROR(transaction->logger,
                     "Exception while processing a completed transaction: " << core::lang::CaughtException::report());
    } catch (std::exception& e) {
      CORV_LOG_ERROR(transaction->logger, "Exception while processing a completed transaction: " << e.what());
    } catch (...) {
      CORV_LOG_ERROR(transaction->logger, "Unknown exception while processing a completed transaction");
    }
    delete transaction;
  }
}

}  // namespace utils
}  // namespace corvalinthus
