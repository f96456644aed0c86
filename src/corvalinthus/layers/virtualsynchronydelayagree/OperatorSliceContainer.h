// The slice container of the agreement-based epoch layer type, for
// replicated operators. Every upstream slice may run in several replicas,
// and the slice may have peers, its stage slices (the slices of the same
// operator wired to it for state). All stage slices cut the stream into
// epochs of length L ("virtualSynchronyEpochLength") from a start boundary
// that the first event fixes, queue each epoch's events per upstream
// replica, and tell the leader (the stage slice with the lowest uid) by a
// Notify when a replica has moved past an epoch. The leader decides per
// epoch which replica of each upstream slice is accepted and sends every
// stage slice a Commit; an epoch is processed only once READY, its accepted
// queues drained in (operator id, slice id, slice uid) order, and the other
// queues' events dropped when it is finished. A finished epoch is the
// slice's checkpoint point. The container plays the replica's part and
// sends the messages; the leader's part, the votes and the decisions they
// lead to, is its VoteBook's.
//
// Ownership: owned by its layer. Owns its channels, epochs, stage-slice
// records and its vote book; every queued handle holds one reference.
//
// Threads: process(BufferGC*) on the delivering thread, process() on
// processing-pool threads, sliceControlMessage on I/O threads or on the
// sending thread for a slice of the own node; all under the read side of
// the node's slice lock, registrations under its write side. Lock order:
// eventEpochSequencerLock, then a bucket lock or the agreement lock (the
// vote book's). The epoch lock is released while the operator runs and
// while a Notify is sent; neither lock is held while a Commit is sent. The
// delegating variant derives from this class and replaces processEvent and
// the destructor, and hooks its left-over bucket queues and its checkpoint
// point into the passes through processWaiting and reachCheckpointPoint.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_OPERATORSLICECONTAINER_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"
#include "corvalinthus/layers/virtualsynchrony/Collector.h"
#include "corvalinthus/layers/virtualsynchrony/CollectorGenerator.h"
#include "corvalinthus/layers/virtualsynchrony/EpochSliceCallbacks.h"
#include "corvalinthus/layers/virtualsynchronydelayagree/Epoch.h"
#include "corvalinthus/layers/virtualsynchronydelayagree/EpochQueue.h"
#include "corvalinthus/layers/virtualsynchronydelayagree/UpstreamSliceEventChannel.h"
#include "corvalinthus/layers/virtualsynchronydelayagree/VoteBook.h"
#include "corvalinthus/utils/SliceUIdRecord.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagree {

// The epoch layer's collectors serve this type unchanged.
using Collector = virtualsynchrony::Collector;
using CollectorGenerator = virtualsynchrony::CollectorGenerator;

class OperatorSliceContainer : public virtualsynchrony::EpochSliceCallbacks<base::OperatorSliceContainer> {
 public:
  // Reads "virtualSynchronyEpochLength" (must be positive),
  // "virtualSynchronySafetyMargin", "checkPointEpochLength" and
  // "renumberOutputEvents"; a bad value fails the construction with
  // core::lang::RuntimeException*. The slice is its own first stage slice
  // and leader.
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
  ~OperatorSliceContainer() override;

  void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) override;
  void unregisterUpstreamOperator(int operatorId) override;
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void registerStageSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void unregisterStageSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;

  // Queues a delivered event in its epoch under its replica, and notifies
  // the leader of each epoch the replica has moved past.
  void process(utils::BufferGC* bufferGC) override;
  // Drains the front epoch's accepted queues once it is READY (at most
  // processingBatchSize events) and finishes it when they are empty.
  bool process() override;
  void sendEvent(utils::BufferGC* bufferGC) override;
  int getQueueItemCount() override;
  int64_t getQueueSize() override;
  int64_t getQueueTimestamp() override;

  // Processes one event of the epoch `epochBoundary`: entered and left with
  // eventEpochSequencerLock held, released while the operator runs.
  virtual void processEvent(utils::BufferGC* bufferGC, int64_t epochBoundary) REQUIRES(eventEpochSequencerLock);

  // Notify and Commit messages among the stage slices; others are ignored.
  // From the layer, through SliceOperations.
  void sliceControlMessage(LayerSliceControlMessage* layerSliceControlMessage);

  void sendEpochCompletionNotification(int stageSliceUId, int upstreamOperatorId, int upstreamSliceId,
                                       int upstreamSliceUId, int64_t epochBoundary, int stageSlicesCount);
  void resendEpochCompletionMessagesToNewLeader();
  // Lowers the pending epochs' stage slice counts to the stage's.
  void changeStageSliceCountThreshold();
  // The leader's side: hands one vote to the vote book and sends what it
  // calls for: the Commit of an epoch decided now to every stage slice, that
  // of an epoch decided before to the voter alone.
  void computeCommitMessage(int stageSliceId, int stageSliceUId, int upstreamOperatorId, int upstreamSliceId,
                            int upstreamSliceUId, int64_t epochBoundary, int stageSlicesCount);
  // To every stage slice, in uid order; a failed send is logged and the
  // others still get theirs. The set stays the caller's.
  void sendEpochCompletionCommit(int64_t epochBoundary, std::set<int>* sliceUIdsAcceptedSet);
  // The leader has finished the epoch: its votes go (VoteBook::finish).
  // The epoch lock is held.
  void cleanupEpoch(int64_t epochBoundary);

  // For tests and the performance report's neighbours, each read under its
  // lock: the pending epochs (boundary, READY), the leader, the discards,
  // and the stage slices whose votes an undecided epoch waits for here.
  std::list<std::pair<int64_t, bool>> getEpochs();
  int getLeaderSliceUId();
  int64_t getDiscardedEvents();
  int getStageSlicesCount() const { return stageSlicesCount; }
  std::set<int> getAwaitedVoters(int64_t epochBoundary);

 protected:
  // This type's operations (SliceOperations): the epoch types' and the
  // control messages among the stage slices.
  static const SliceOperations& sliceOperations();
  // The lock over the epochs, for code written against every epoch type
  // (the delegating variant).
  core::lang::SpinLock& epochLock() RETURN_CAPABILITY(eventEpochSequencerLock) { return eventEpochSequencerLock; }
  // Called by every pass under the epoch lock once it has taken its batch:
  // work of the slice's own that waits outside the epochs (the delegating
  // variant's left-over bucket queues). True while some is left. None here.
  virtual bool processWaiting() REQUIRES(eventEpochSequencerLock);
  // Whether the oldest epoch is READY, so a pass can take from it. Under
  // the epoch lock. While it is not, the slice holds nothing back on its
  // queue bound: the Notify, Commit or events it waits for may come
  // through what would be held.
  bool oldestEpochReady() REQUIRES(eventEpochSequencerLock);
  // The checkpoint point at a finished epoch, entered and left with the
  // epoch lock held. Here the layer is told under the lock; the bucket
  // locks are taken when other passes may be inside the operator.
  virtual void reachCheckpointPoint() REQUIRES(eventEpochSequencerLock);

  struct Notification {
    int upstreamOperatorId;
    int upstreamSliceId;
    int upstreamSliceUId;
    int64_t epochBoundary;
    int stageSlicesCount;
  };

  UpstreamSliceEventChannel* channelOf(int operatorId, int sliceId, int sliceUId);
  Epoch* appendEpoch(int64_t epochBoundary, int stageSlicesCount);
  // The epoch that takes an event of timestamp t, appended when none does;
  // marks complete on the way every epoch below `minimum`.
  Epoch* epochFor(int64_t t, int64_t minimum);
  // The notifications due when a replica's queue in `epoch` is its first
  // in that epoch: every pending epoch from the one of its previous event
  // (previousBoundary, when it had one) up to the epoch before, and
  // `epoch`'s boundary - L.
  void notificationsFor(const EpochQueue* queue, bool hadEpoch, int64_t previousBoundary, Epoch* epoch,
                        std::vector<Notification>* out);
  void sendAll(const std::vector<Notification>& notifications);
  // Under the epoch lock: the notifications of every pending queue for a
  // new leader, and safetyMargin epochs appended with the last epoch's
  // stage slices count.
  void collectResend(std::vector<Notification>* out);
  int upstreamSlicesCount();
  // The newest epoch this slice knows to have begun, here or at another
  // stage slice; a stage slice that joins now is not waited for up to it.
  int64_t newestBegunEpoch() REQUIRES(eventEpochSequencerLock);
  // Records a (re)computed leader; a change sets resendNotifications.
  void setLeader(int leader);
  // After a stage change: the pending notifications go to a new leader at
  // once rather than with the next event.
  void resendIfLeaderChanged();
  // One Commit to one stage slice (none to an unknown uid).
  void sendCommitTo(int stageSliceUId, int64_t epochBoundary, const std::set<int>& accepted);
  // Sends a Notify or Commit; a failure is logged, not thrown.
  void sendGuarded(utils::SliceUIdRecord* record, int stageSliceUId, LayerSliceControlMessage* message,
                   const char* what);
  std::string leaderTuple();
  std::string stageTuple(int stageSliceUId);

  // upstream operator id -> slice id -> slice uid -> channel; owns them
  std::map<int, std::map<int, std::map<int, UpstreamSliceEventChannel*>>> operatorIdSliceIdSliceUIdChannelMap;
  std::list<UpstreamSliceEventChannel*> channelTimestampList;          // registration order; not owned
  std::map<int, utils::SliceUIdRecord*> stageSlicesSliceUIdRecordMap;  // this slice included; owned
  std::map<int, std::set<int>> stageSliceIdStageSliceUIdSetMap;        // stage slices by slice id
  int stageSlicesCount;
  int leaderSliceUId;  // lowest stage slice uid

  // The leader's side of the agreement: the stage slices' votes and the
  // decisions made or applied here, under its own lock, the agreement lock.
  VoteBook voteBook;

  std::list<Epoch*> eventEpochSequencer;  // pending epochs, ascending; owned
  int64_t eventQueueSequencerItemCount;   // events held in all epochs
  // Guards the channels, epochs, the fields below up to discardedEvents and
  // the base's eventQueueSize and eventQueueTimestamp.
  core::lang::SpinLock eventEpochSequencerLock;
  int64_t epochLength;
  // Not negative: checkpoint after each finished epoch; negative: only
  // after one that follows a synchronisation's request.
  int64_t checkpointEpochLength;
  int64_t lastEpochBoundaryStartTimestamp;
  int64_t lastEpochCommitTimestamp;
  int safetyMargin;  // epochs appended after a leader change
  bool sliceIsInitialized;
  bool resendNotifications;
  bool renumberOutputEvents;
  int64_t discardedEvents;
  // Boundary of the newest finished epoch (INT64_MIN before the first).
  // A later event at or below it belongs to an epoch already decided: the
  // accepted replica's events of that epoch had all arrived before the
  // slice voted, so it is a copy of one processed already, or of a replica
  // not accepted there, and is dropped rather than moved into a later
  // epoch, where it would be processed twice, and differently at each
  // stage slice.
  int64_t lastFinishedEpochBoundary;
  // The largest timestamp an event may carry: an epoch above it could not
  // be represented.
  int64_t maxEventTimestamp;
};

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_OPERATORSLICECONTAINER_H_
