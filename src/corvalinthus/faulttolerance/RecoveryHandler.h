// Restores the state of one slice, bucket by bucket: a recovery from
// checkpoint files or the receiving side of a replica synchronisation. The
// layer hands each bucket's state records to the slice container, which
// replaces the bucket and, after the slice's last bucket, tells the handler
// through completed().
//
// Ownership: whoever starts the restore creates and deletes the handler; the
// slice container only calls it. Threads: the thread that delivers the
// state.
//
// The operations below are in virtual slot order: never reorder, insert or
// remove one.
#ifndef CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLER_H_
#define CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLER_H_

namespace corvalinthus {
namespace faulttolerance {

class RecoveryHandler {
 public:
  // 0. Starts the restore.
  virtual void executeRecovery() = 0;
  // 1. The slice's last bucket has been restored.
  virtual void completed() = 0;

  virtual ~RecoveryHandler() {}
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLER_H_
