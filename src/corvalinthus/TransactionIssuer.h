// What a completed transaction calls back on the control API that issued it:
// the second stages of a slice deployment and removal, and the steps of a
// running slice migration. The control API (CloudControlImpl) implements it;
// transactions depend on this interface only, so they can be built and
// tested without a control API.
//
// Ownership: texts are the caller's and valid only during the call; the
// implementation copies what it keeps.
//
// Threads: called by the thread that processes a completed transaction (an
// I/O thread delivering completions, or a request's own thread in its
// completion scan), with no lock of the control API held. Each operation
// takes transactionLock itself and may issue new requests, which create new
// transactions.
#ifndef CORVALINTHUS_TRANSACTIONISSUER_H_
#define CORVALINTHUS_TRANSACTIONISSUER_H_

namespace corvalinthus {

class TransactionIssuer {
 public:
  virtual ~TransactionIssuer() {}

  // The first stage of deploying slice sliceUId succeeded: deploy its second
  // stage (deployment map, state and event wirings). payload3 is the first
  // stage's outcome text, which starts the second stage's text.
  virtual void deployOperatorSliceStageTwo(int sliceUId, char* payload3) = 0;
  // The first stage of removing slice sliceUId succeeded: send the remove
  // request and drop its records. payload3 as above.
  virtual void removeOperatorSliceStageTwo(int sliceUId, char* payload3) = 0;

  // A migration step's request for slice sliceUId completed successfully
  // (1: deployment of the destination, 2: its CONSUME launch, 3: the sync to
  // it, 4: its ALL launch, 5: the tear-down of the origin, 6: the removal of
  // the origin); each starts the next step and does nothing unless the
  // slice takes part in a migration.
  virtual void onMigrationStep1Completed(int sliceUId) = 0;
  virtual void onMigrationStep2Completed(int sliceUId) = 0;
  virtual void onMigrationStep3Completed(int sliceUId) = 0;
  virtual void onMigrationStep4Completed(int sliceUId) = 0;
  virtual void onMigrationStep5Completed(int sliceUId) = 0;
  virtual void onMigrationStep6Completed(int sliceUId) = 0;
  // The request that would have advanced a migration of slice sliceUId
  // failed (step as above; for step 1 also a refused first stage of the
  // deployment): the migration ends. Does nothing unless the slice takes
  // part in a migration.
  virtual void onMigrationStepFailed(int step, int sliceUId) = 0;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_TRANSACTIONISSUER_H_
