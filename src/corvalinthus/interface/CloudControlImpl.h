// The engine's control API, handed to the manager in Manager::init on the
// node that hosts the manager. It keeps the manager's view of the system
// (ManagerState: the operators created through it, the operator wirings,
// where every slice runs and a record per slice uid), checks each request
// against that view, and turns every request that reports an outcome into
// one Transaction that collects the tokens of the messages and coordination
// writes it issues. Completions come back through onTransactionToken; a
// complete transaction reports to the manager, starts the second stage of a
// slice deployment or removal, or advances a slice migration.
//
// Requests reach the node only through ControlRequests. A request whose
// node request or coordination access throws is not aborted half-way with
// transactionLock held: the exception is logged and caught, the transaction
// fails (a token whose request was never issued is taken back, so the
// transaction still completes), the lock is released and the manager hears
// the _FAILED outcome. Nothing is thrown into manager code. Nothing is ever
// sent to a node the directory does not know (id -1).
//
// Transaction tokens are consecutive in request order within one control
// API. Each control API of the process starts its counter at its own
// incarnation number times 2^20 (incarnations counted per process, modulo
// 2048), so a completion meant for a previous manager's transaction cannot
// complete one of the new manager's.
//
// Ownership: owns its ManagerState with every container, level and record
// in it, the migration map, its locks and the pending transactions. The
// node, the manager container and the manager are not owned; the node must
// outlive this object.
//
// Threads: requests run on the manager's threads (init, callbacks) and on
// the threads that process completed transactions (second stages,
// migration steps); completions arrive on I/O threads. Lock order:
// transactionLock, then transactionsSetLock, then a transaction's token
// lock; the manager is never called with a lock of this class held.
#ifndef CORVALINTHUS_INTERFACE_CLOUDCONTROLIMPL_H_
#define CORVALINTHUS_INTERFACE_CLOUDCONTROLIMPL_H_

#include <functional>
#include <map>
#include <set>
#include <string>

#include <log4cxx/logger.h>

#include "core/lang/Guard.h"
#include "core/lang/Lock.h"
#include "corvalinthus/CloudControl.h"
#include "corvalinthus/Manager.h"
#include "corvalinthus/TransactionIssuer.h"
#include "corvalinthus/utils/ActionInternal.h"

namespace corvalinthus {

class ControlRequests;
class ManagerContainer;

namespace utils {
class ManagerState;
class SliceUIdRecord;
class Transaction;
}  // namespace utils

namespace interface {

class CloudControlImpl : public corvalinthus::CloudControl, public corvalinthus::TransactionIssuer {
 public:
  // Restores the wirings, deployments and slice records from the
  // coordination service through the node; the operator names are not
  // restored. A failure of the restore leaves the constructor.
  // managerContainer may be null (no adapter relays then).
  CloudControlImpl(ControlRequests* node, ManagerContainer* managerContainer, corvalinthus::Manager* manager);
  ~CloudControlImpl() override;

  // Suppresses the destructor's LEAKED warnings.
  void mute() { muted = true; }

  // CloudControl.
  OperatorConfig* createOperator(char* operatorName) override;
  void removeOperator(char* operatorName) override;
  void deployOperatorSlice(char* nodeName, char* operatorName, int sliceId, int sliceUId) override;
  void removeOperatorSlice(int sliceUId) override;
  void syncOperatorSlice(int sliceUIdSrc, int sliceUIdDest) override;
  void migrateOperatorSlice(int sliceUId, int sliceUIdDest, char* nodeNameNew) override;
  void launchOperatorSlice(int sliceUId) override;
  void launchOperatorSlice(int sliceUId, LaunchTeardownMode launchTeardownMode) override;
  void tearDownOperatorSlice(int sliceUId) override;
  void tearDownOperatorSlice(int sliceUId, LaunchTeardownMode launchTeardownMode) override;
  void updateNodeParameter(char* nodeName, char* key, char* value) override;
  void updateSliceParameter(int sliceUId, char* key, char* value) override;
  void checkpointOperatorSlice(int sliceUId) override;
  void recoverOperatorSlice(int sliceUId) override;
  void wireOperator(char* operatorNameSrc, char* operatorNameDest) override;
  void unwireOperator(char* operatorNameSrc, char* operatorNameDest) override;
  void shutDownNode(char* nodeName) override;
  int connectToAdapter(char* hostname, int port) override;
  int bindAdapter(char* hostname, int port) override;
  void disconnectAdapter(int sourceId) override;
  void writeAdapter(void* buf, int size, int sourceId) override;
  void readAdapter(void* buf, int size, int sourceId) override;
  void checkpointManagerState() override;
  void shutDown() override;

  // TransactionIssuer: second stages and migration steps.
  void deployOperatorSliceStageTwo(int sliceUId, char* payload3) override;
  void removeOperatorSliceStageTwo(int sliceUId, char* payload3) override;
  void onMigrationStep1Completed(int sliceUId) override;
  void onMigrationStep2Completed(int sliceUId) override;
  void onMigrationStep3Completed(int sliceUId) override;
  void onMigrationStep4Completed(int sliceUId) override;
  void onMigrationStep5Completed(int sliceUId) override;
  void onMigrationStep6Completed(int sliceUId) override;
  void onMigrationStepFailed(int step, int sliceUId) override;

  // Node nodeId is lost: its slices are forgotten (records, deployment map,
  // coordination records, running migrations towards them) and reported to
  // the manager as RemoveOperatorSlice_SUCCESS, after the lock is released.
  void onNodeLeave(int nodeId);

  // One completion of the node's completion queue. Never called under
  // transactionLock: what completes may start the next request.
  void onTransactionToken(bool success, int transactionToken, char* payload) EXCLUDES(transactionLock);
  // True while a request with this token went to node nodeId (or waits
  // for its answer from there, as a synchronisation does from its
  // destination) and has not been answered: only then is a completion from
  // that node taken. Called on I/O threads as frames arrive.
  bool awaitsCompletion(int transactionToken, int nodeId) EXCLUDES(tokenTargetsLock);
  // The completion scan every request runs after releasing transactionLock.
  void onTransactionCompleted() EXCLUDES(transactionLock);

 private:
  CloudControlImpl(const CloudControlImpl&) = delete;
  CloudControlImpl& operator=(const CloudControlImpl&) = delete;

  struct Payloads {
    const char* payload1 = nullptr;
    const char* payload2 = nullptr;
    int payload4 = 0, payload5 = 0, payload6 = 0, payload7 = 0;
  };
  // One request in progress: its transaction, and the guard that holds
  // transactionLock for it (createOperator and removeOperator release it
  // before their coordination write).
  struct Request {
    utils::Transaction* transaction = nullptr;
    core::lang::Guard<core::lang::Lock>* guard = nullptr;
  };
  // One request with an outcome, from taking transactionLock to the
  // completion scan. body runs under the lock; it returns normally, refuses
  // (refuse()), or throws, which fails the transaction with the reason.
  void request(utils::ActionInternal action, const Payloads& payloads, const std::string& message,
               const std::function<void(Request&)>& body) EXCLUDES(transactionLock);
  // Logs the refusal at ERROR, fails the transaction with the same text (a
  // line of the outcome's message) and ends the request.
  [[noreturn]] void refuse(Request& request, const std::string& text);
  // Adds the next token to the transaction and returns it.
  int takeToken(Request& request) REQUIRES(transactionLock);
  // Issues send(token) for a token already taken; when send throws, the
  // token is taken back as a failed completion (it would never come back)
  // and the request ends failed.
  void send(Request& request, int token, const std::function<void(int)>& send);
  // takeToken, then send.
  // The same for a request to node targetNodeId: its token is filed under
  // that node until it is answered, so that the node's loss fails it, and
  // only that node's completion for it is taken.
  void issue(Request& request, int targetNodeId, const std::function<void(int)>& send) REQUIRES(transactionLock);
  // Gives transactionLock back before the request ends. Not analysed: the
  // lock is held by request()'s guard, which the analysis does not follow
  // into the Request.
  void unlockEarly(Request& request) RELEASE(transactionLock) NO_THREAD_SAFETY_ANALYSIS;
  // The same, the token also filed under a second node that answers it
  // (a synchronisation's destination), so that the loss of either fails it.
  void issue(Request& request, int targetNodeId, int alsoAnsweredBy, const std::function<void(int)>& send)
      REQUIRES(transactionLock);
  // Runs a node request that reports no outcome; a failure is logged.
  void guarded(const char* what, const std::function<void()>& call);
  // Deletes everything owned (the destructor's work, warnings included
  // unless muted). Not analysed: it runs only where no other thread can
  // reach the object (the destructor, a failed constructor), and deletes
  // the locks themselves.
  void dispose() NO_THREAD_SAFETY_ANALYSIS;

  // The record of a known slice uid, or null.
  utils::SliceUIdRecord* sliceRecord(int sliceUId) REQUIRES(transactionLock);

  // Wiring expansions.
  // Every selected source slice to every selected destination slice, one
  // request to the source slice's node and one more to the destination
  // slice's node when that is another node.
  void triggerSliceWiringEventFlow(bool wire, int operatorIdSrc, int operatorIdDest, int sliceUIdSrcFilter,
                                   int sliceUIdDestFilter, bool allSlicesSrc, bool allSlicesDest, Request& request)
      REQUIRES(transactionLock);
  // The state flows between the slice and every other slice of its operator.
  void triggerSliceWiringStateFlow(bool wire, int sliceUId, Request& request) REQUIRES(transactionLock);
  void wireOrUnwireEventFlowUpstream(int sliceUId, bool wire, Request& request) REQUIRES(transactionLock);
  void wireOrUnwireEventFlowDownstream(int sliceUId, bool wire, Request& request) REQUIRES(transactionLock);
  void triggerSliceUnwiringEventFlowRemovalStep(int sliceUId) REQUIRES(transactionLock);
  void wireOrUnwireOperator(bool wire, char* operatorNameSrc, char* operatorNameDest);
  void launchOrTearDown(bool launch, int sliceUId, LaunchTeardownMode mode);
  // The migration whose destination is sliceUId (steps 1 to 4) or whose
  // origin is sliceUId (5 and 6, the last one in key order); false when
  // none.
  bool migrationOf(int sliceUId, bool asOrigin, int* origin, int* destination) REQUIRES(transactionLock);
  // A migration step's request completed: the next step.
  void migrationStep(int step, int sliceUId);
  // A migration that ends between its synchronisation and its origin's
  // tear-down (a failed step, the destination's node lost) leaves the
  // slice on its origin, which the synchronisation may have stopped: the
  // origin processes again (a launch PROCESS whose outcome the manager is
  // not told; nothing when the origin is gone). Without transactionLock.
  void resumeOrigin(int origin, int destination) EXCLUDES(transactionLock);

  log4cxx::LoggerPtr logger;
  bool muted;
  ManagerContainer* managerContainer;  // adapter relays; not owned, may be null
  corvalinthus::Manager* manager;      // receives outcomes; not owned
  utils::ManagerState* managerState PT_GUARDED_BY(transactionLock);
  std::map<int, int>* slicesInProcessOfMigration PT_GUARDED_BY(transactionLock);  // destination uid -> origin uid
  // The destinations of migrations whose synchronisation was issued and
  // whose origin is not torn down yet: their origin may not process.
  std::set<int> handOversInFlight GUARDED_BY(transactionLock);
  // Deploy requests not answered yet (token -> slice uid), and the uids
  // whose deploy request failed on their node, which undid it: nothing of
  // those runs or is wired, so their removal only drops their records. A
  // removal while the deployment is still under way goes to the node,
  // after the deploy request.
  std::map<int, int> pendingDeployments GUARDED_BY(tokenTargetsLock);
  std::set<int> failedDeployments GUARDED_BY(tokenTargetsLock);
  core::lang::Lock* transactionLock;  // serialises the requests
  // Outstanding tokens of requests sent to nodes, with the nodes that
  // answer them; answered ones are erased, those of a lost node fail.
  std::multimap<int, int> tokenTargets GUARDED_BY(tokenTargetsLock);
  core::lang::Lock tokenTargetsLock;
  std::set<utils::Transaction*>* transactionsSet PT_GUARDED_BY(transactionsSetLock);  // pending transactions
  core::lang::Lock* transactionsSetLock;
  int transactionTokenCounter GUARDED_BY(transactionLock);  // next token
  ControlRequests* node;        // not owned
};

}  // namespace interface
}  // namespace corvalinthus

#endif  // CORVALINTHUS_INTERFACE_CLOUDCONTROLIMPL_H_
