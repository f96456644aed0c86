// One request of the manager that reports an outcome. The control API gives
// it one transaction token per message or coordination write it issues; the
// receivers answer each token with a completion (success or failure and a
// text). A transaction is complete when its issuer has said that no more
// tokens follow and every token has come back; processing it then reports
// the outcome to the manager (Manager::onActionCompleted), or starts the
// second stage of a slice deployment or removal instead, and advances a
// running slice migration.
//
// Ownership: the control API creates a transaction under its
// transactionLock, keeps it in its set of pending transactions and deletes it
// after the one scan that finds it complete has processed it (or, still
// pending, when the control API is destroyed, without any callback). The
// transaction owns its action record, its token set and that set's lock; the
// issuer and the manager are not owned.
//
// Threads: tokens are added and setFailed/setNoMoreTokens called by the
// requesting thread; completions are offered by scans on I/O threads and on
// requesting threads, always under the control API's transactionsSetLock.
// The token lock guards the tokens, the outcome text and the failed state;
// noMoreTokens is atomic. Lock order: transactionsSetLock, then a
// transaction's token lock. processActions runs with no control API lock
// held, so the manager and the follow-ups it starts may issue new requests.
#ifndef CORVALINTHUS_UTILS_TRANSACTION_H_
#define CORVALINTHUS_UTILS_TRANSACTION_H_

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "core/lang/Lock.h"
#include "corvalinthus/Manager.h"
#include "corvalinthus/TransactionIssuer.h"
#include "corvalinthus/interface/ActionRecordImpl.h"
#include "corvalinthus/utils/ActionInternal.h"

namespace corvalinthus {
namespace utils {

class Transaction {
 public:
  // action: the _SUCCESS value of the request's pair. Texts are copied;
  // null texts count as "". message (the request's description, or the first
  // stage's text for a second stage) starts the outcome text.
  Transaction(corvalinthus::TransactionIssuer* cloudControlImpl, corvalinthus::Manager* manager, ActionInternal action,
              char* payload1, char* payload2, char* payload3, int payload4, int payload5, int payload6, int payload7,
              char* message);
  virtual ~Transaction();

  void addTransactionToken(int transactionToken);
  // Takes the completion when transactionToken is one of this transaction's
  // outstanding tokens (its payload joins the outcome text; a failure fails
  // the transaction); any other token changes nothing. Returns whether the
  // transaction is now complete.
  bool removeTransactionToken(bool success, int transactionToken, char* payload);
  bool checkIfTransactionCompleted();
  // From now on the outcome is the _FAILED value of the pair, for good.
  void setFailed();
  // Fails the transaction for a reason found by its issuer (a request that
  // could not be issued); the reason joins the outcome text as one line.
  void setFailed(const std::string& reason);
  // Adds one line of the issuer's own to the outcome text.
  void addText(const std::string& line);
  void setNoMoreTokens();
  // Runs the completed transaction's follow-ups and reports its outcome.
  void processActions();
  void debugOutput();

  // The control API's two completion scans over its pending transactions,
  // guarded by transactionsSetLock. Under the lock, each pending transaction
  // (in the set's order) is offered the completion (onTransactionToken) or
  // tested for completion (onTransactionCompleted), and the complete ones
  // are taken out of the set; after the lock is released they are processed
  // in the same order and deleted. A transaction is therefore processed by
  // exactly one scan. An exception escaping one transaction's processing is
  // logged and does not keep the others from being processed and deleted.
  static void onTransactionToken(std::set<Transaction*>* transactionsSet, core::lang::Lock* transactionsSetLock,
                                 bool success, int transactionToken, char* payload) EXCLUDES(transactionsSetLock);
  static void onTransactionCompleted(std::set<Transaction*>* transactionsSet, core::lang::Lock* transactionsSetLock)
      EXCLUDES(transactionsSetLock);

 private:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Runs the migration step that this completed action starts or ends.
  void advanceMigration(int32_t action);
  // Processes and deletes the collected transactions, in order.
  static void processCollected(const std::vector<Transaction*>& collected);

  log4cxx::LoggerPtr logger;
  corvalinthus::TransactionIssuer* cloudControlImpl;  // runs the second stages and migration steps
  corvalinthus::Manager* manager;                     // receives the outcome
  // The _SUCCESS value of the pair until the transaction fails.
  ActionInternal actionInternal GUARDED_BY(transactionTokensLock);
  corvalinthus::interface::ActionRecordImpl* actionRecord;  // owned
  bool failed GUARDED_BY(transactionTokensLock);
  // The outcome text: the message, then one line per completion payload in
  // arrival order.
  std::ostringstream ss GUARDED_BY(transactionTokensLock);
  std::set<int>* transactionTokens PT_GUARDED_BY(transactionTokensLock);  // the outstanding tokens, owned
  core::lang::Lock* transactionTokensLock;  // the token lock, owned
  // Written by the requesting thread, read by scans on other threads.
  std::atomic<bool> noMoreTokens;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_TRANSACTION_H_
