// Neighbours of a transaction for its tests: a manager that records every
// outcome it receives, and a small control API that issues transactions the
// way the real one does (transactionLock around a request, tokens added
// before they go out, completion scans over its pending set) and records the
// follow-ups that completed transactions start.
#ifndef CORVALINTHUS_TESTS_UTILS_TRANSACTIONTESTSUPPORT_H_
#define CORVALINTHUS_TESTS_UTILS_TRANSACTIONTESTSUPPORT_H_

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/lang/Lock.h"
#include "corvalinthus/Manager.h"
#include "corvalinthus/TransactionIssuer.h"
#include "corvalinthus/utils/Transaction.h"
#include "support/RecordingManager.h"

namespace corvtest {

struct Payloads {
  const char* payload1 = nullptr;
  const char* payload2 = nullptr;
  int payload4 = 0, payload5 = 0, payload6 = 0, payload7 = 0;
};

class FakeControl : public corvalinthus::TransactionIssuer {
 public:
  using Transaction = corvalinthus::utils::Transaction;

  explicit FakeControl(corvalinthus::Manager* manager) : manager(manager) {}
  ~FakeControl() override {
    for (Transaction* t : transactionsSet) delete t;
  }

  // Request pattern, first half: takes transactionLock, creates the
  // transaction and files it as pending. The lock stays held until finish.
  Transaction* begin(corvalinthus::utils::ActionInternal action, Payloads p = Payloads(), const char* message = nullptr) {
    transactionLock.lock();
    auto* t = new Transaction(this, manager, action, const_cast<char*>(p.payload1), const_cast<char*>(p.payload2),
                              nullptr, p.payload4, p.payload5, p.payload6, p.payload7, const_cast<char*>(message));
    transactionsSetLock.lock();
    transactionsSet.insert(t);
    transactionsSetLock.unlock();
    return t;
  }
  // Adds the next token to t and returns it (under transactionLock).
  int take(Transaction* t) {
    int token = transactionTokenCounter++;
    t->addTransactionToken(token);
    return token;
  }
  // Request pattern, second half: release, no more tokens, completion scan.
  // t may be processed and deleted by another thread's scan meanwhile.
  void finish(Transaction* t) {
    transactionLock.unlock();
    t->setNoMoreTokens();
    Transaction::onTransactionCompleted(&transactionsSet, &transactionsSetLock);
  }
  // A request with one internal action, a number of tokens and no message
  // sent; returns the tokens.
  std::vector<int> request(corvalinthus::utils::ActionInternal action, int tokens, Payloads p = Payloads(),
                           const char* message = nullptr) {
    Transaction* t = begin(action, p, message);
    std::vector<int> taken;
    for (int i = 0; i < tokens; i++) taken.push_back(take(t));
    finish(t);
    return taken;
  }
  // A completion, as the manager container hands it over.
  void complete(bool success, int token, const char* payload) {
    Transaction::onTransactionToken(&transactionsSet, &transactionsSetLock, success, token,
                                    const_cast<char*>(payload));
  }

  size_t pending() {
    transactionsSetLock.lock();
    size_t n = transactionsSet.size();
    transactionsSetLock.unlock();
    return n;
  }

  // Second stages: recorded; when chainStageTwo is set they open the second
  // transaction as the real control API does (payload4 the uid, the first
  // stage's text) with one token, whose number is recorded.
  void deployOperatorSliceStageTwo(int sliceUId, char* payload3) override {
    stageTwo("deploy", corvalinthus::utils::InternalDeployOperatorSliceStep2_SUCCESS, sliceUId, payload3);
  }
  void removeOperatorSliceStageTwo(int sliceUId, char* payload3) override {
    stageTwo("remove", corvalinthus::utils::InternalRemoveOperatorSliceStep2_SUCCESS, sliceUId, payload3);
  }
  void onMigrationStep1Completed(int sliceUId) override { step(1, sliceUId); }
  void onMigrationStep2Completed(int sliceUId) override { step(2, sliceUId); }
  void onMigrationStep3Completed(int sliceUId) override { step(3, sliceUId); }
  void onMigrationStep4Completed(int sliceUId) override { step(4, sliceUId); }
  void onMigrationStep5Completed(int sliceUId) override { step(5, sliceUId); }
  void onMigrationStep6Completed(int sliceUId) override { step(6, sliceUId); }
  void onMigrationStepFailed(int n, int sliceUId) override {
    note("step " + std::to_string(n) + " failed " + std::to_string(sliceUId));
  }

  corvalinthus::Manager* manager;
  core::lang::Lock transactionLock;
  std::set<Transaction*> transactionsSet;
  core::lang::Lock transactionsSetLock;
  int transactionTokenCounter = 0;

  bool chainStageTwo = false;
  // "deploy <uid> <text>" / "remove <uid> <text>" / "step <n> <uid>", and
  // "stage two token <t>" when chained; in call order. Read it once the
  // threads that complete transactions are done.
  std::vector<std::string> followUps;

 private:
  void stageTwo(const char* what, corvalinthus::utils::ActionInternal action, int sliceUId, char* text) {
    // Second stages run with no control API lock held: both locks are free.
    bool free = transactionsSetLock.tryLock();
    if (free) transactionsSetLock.unlock();
    note(std::string(what) + " " + std::to_string(sliceUId) + " " + text + (free ? "" : " (set lock held)"));
    if (!chainStageTwo) return;
    Payloads p;
    p.payload4 = sliceUId;
    Transaction* t = begin(action, p, text);
    note("stage two token " + std::to_string(take(t)));
    finish(t);
  }
  void step(int n, int sliceUId) {
    note("step " + std::to_string(n) + " " + std::to_string(sliceUId));
  }
  void note(const std::string& line) {
    std::lock_guard<std::mutex> guard(followUpsMutex);
    followUps.push_back(line);
  }
  std::mutex followUpsMutex;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_UTILS_TRANSACTIONTESTSUPPORT_H_
