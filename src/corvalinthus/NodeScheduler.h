// The node's processing scheduler: the ready lists of slices that have
// events waiting, one list per priority (0 the highest), and the processing
// tasks on the processing pool that drain them, plus the generator tasks
// that call a slice's generate() now or after its interval. Slices ask for
// both through their layer, whose node forwards here.
//
// At most `threads` processing tasks are posted or running at a time. A
// task visits the lists in priority order and calls process() on up to 10
// slices of one list before it looks at that list again; while a higher
// list has work no lower one is visited. A task that finds no work ends, and
// after it has lowered the count of active tasks it looks at the lists once
// more and goes on if a slice arrived meanwhile, so a submission that found
// every task slot taken is never left without a task. A task that goes on
// (a visit that left work, an immediate generator call asked for on a
// processing thread: from inside generate(), or by the pass that let a
// waiting generator go on) is queued as the continuation of the handler
// that runs it: it waits behind the handlers already queued but stays on
// that thread instead of waking an idle one each time, which is what made
// more threads cost more per event.
//
// Ownership: slices are not owned; a slice stands in the lists until a task
// takes it or removeProcessingTask drops it, and its layer removes it (under
// the write side of the slice lock) before deleting it. A timed generator
// call is a one-shot RearmingTimer chain, which ends itself.
//
// Threads: submissions from any thread, also while the caller holds the
// read side of the slice lock (they only append and post). Tasks run on the
// processing pool. The scheduler must outlive every task it posted (the
// node deletes it after its pools).
//
// Locks, in the order they are taken:
//   sliceReConfigurationLock  the node's; read side for a visit and a
//                             generator call
//   Worker::lock              a task's own lists (spin); never two at once
//   processingTaskQueueLock   the node's lists (spin)
//   activeTasksLock           the task count and the idle workers (spin),
//                             taken alone
// The lists of a Capture's worker (and of a visit outside the tasks) are
// their thread's own: no other task takes from them, and they are used
// without their lock.
#ifndef CORVALINTHUS_NODESCHEDULER_H_
#define CORVALINTHUS_NODESCHEDULER_H_

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <log4cxx/logger.h>

#include "core/lang/ReadWriteLock.h"
#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"

namespace corvalinthus {

class OperatorSliceContainer;

class NodeScheduler {
 public:
  // Tells whether the slice uid is still deployed on the node; called under
  // the read side of sliceReConfigurationLock.
  typedef std::function<bool(int sliceUId)> SliceRegistry;

  // Slices visited per list before the list is looked at again.
  static const int kSlicesPerVisit = 10;

  // processing: the loop of the processing pool. threads: the most tasks
  // at a time (at least 1). priorities: the number of ready lists (at least
  // 1). sliceReConfigurationLock: the node's; running: the node's
  // shutDownEnabled flag, true until the node shuts down. All are the
  // caller's and outlive the scheduler.
  NodeScheduler(boost::asio::io_service* processing, int threads, int priorities,
                core::lang::ReadWriteLock* sliceReConfigurationLock, const std::atomic<bool>* running,
                SliceRegistry sliceRegistry);
  ~NodeScheduler();

  // The slice has work at this priority. False, with an ERROR line, when the
  // priority is outside 0 .. priorities - 1: nothing is queued then.
  bool submitProcessingTask(OperatorSliceContainer* operatorSliceContainer, int priority);
  // Drops every occurrence of the slice from every list.
  void removeProcessingTask(OperatorSliceContainer* operatorSliceContainer);
  // One visit of the lists, made outside the tasks (the slices it makes
  // ready go to the node's lists afterwards); true when the list it stopped
  // at still has work.
  bool process();
  // One processing task.
  void onProcess();

  // Schedules one generate() of the slice: interval 0 at once, positive
  // after interval microseconds (a one-shot RearmingTimer chain), negative
  // never. False when nothing was scheduled (negative interval, or the
  // node shuts down).
  bool submitGeneratorTask(OperatorSliceContainer* operatorSliceContainer, int interval);
  // A generator task, under the read side of the slice lock.
  void onExecuteGenerateTask(OperatorSliceContainer* operatorSliceContainer, int sliceUId);

  int getPriorities() { return priorities; }

 private:
  struct Worker;

 public:
  // Work done on a pool thread outside the processing tasks that makes
  // slices ready: a generator call, the delivery of a received data packet.
  // While a Capture lives, this scheduler's submissions from its thread are
  // kept in it.
  // processHere() hands every kept slice but the first to the node's lists
  // at once (idle threads start on them) and runs the first here, as a
  // task's visit goes on with the work its own pass made: its pass, and
  // the further passes it makes ready at the same priority, while the
  // handler's own work (the next read) has waited less than kCaptureMicros
  // since the first pass ended;
  // what is left then goes to the lists too. So events are processed on
  // the thread that made or received them, while they are in its cache,
  // and a slow operator holds the connection (or the next generator call)
  // up by about one pass, its other passes running beside it. On a thread that is
  // not one of the processing pool's (a separate I/O pool), or destroyed
  // without processHere(), it hands everything on.
  static constexpr int kCaptureMicros = 250;
  class Capture {
   public:
    explicit Capture(NodeScheduler* scheduler) NO_THREAD_SAFETY_ANALYSIS;  // sizes its own worker's lists
    ~Capture();
    // The caller holds the read side of the slice lock, and has held it
    // since the Capture was made (a slice kept in it must not go meanwhile).
    // The Capture's worker is this thread's own (not shared): its lists are
    // used without their lock.
    void processHere() NO_THREAD_SAFETY_ANALYSIS;

   private:
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    NodeScheduler* scheduler;
    Worker* worker;  // the thread's, for this nesting depth
    Worker* outerWorker;
    NodeScheduler* outerScheduler;
  };
  // Tasks posted and not finished.
  int getActiveTasks();

 private:
  NodeScheduler(const NodeScheduler&) = delete;
  NodeScheduler& operator=(const NodeScheduler&) = delete;

  // A running task's own ready lists. Its owner adds and takes at the
  // front and back under `lock`; other tasks take the oldest when theirs
  // run dry. `size` is the entries of all lists, read without the lock to
  // skip empty workers.
  struct Worker {
    core::lang::SpinLock lock;
    std::vector<std::deque<OperatorSliceContainer*>> lists GUARDED_BY(lock);
    std::atomic<int> size{0};
    int fromOwnSinceNode = 0;  // slices taken from its own lists since the node's last
    bool shared = true;        // other tasks may take from it (not a Capture's)
  };

  void postProcessingTask();
  bool hasWork();
  // Work left at `priority` in the task's lists or the node's.
  bool hasWorkAt(Worker* worker, int priority);
  // The task's run with its worker; the worker is given back when the task
  // ends.
  void onProcess(Worker* worker);
  bool visit(Worker* worker);
  // The next slice of `priority` for `worker`, null when none is ready.
  OperatorSliceContainer* take(Worker* worker, int priority);
  OperatorSliceContainer* takeFromNode(int priority);
  OperatorSliceContainer* takeFromOther(Worker* worker, int priority);
  OperatorSliceContainer* takeFromWorker(Worker* worker, int priority);
  // Appends to the node's list and posts the tasks that free slots allow.
  void submitToNode(OperatorSliceContainer* operatorSliceContainer, int priority);
  // Every slice kept in a worker that no task takes from (a Capture's, a
  // visit's outside the tasks) to the node's lists; the worker is left
  // empty. Such a worker is its thread's own: used without its lock.
  void handOn(Worker* worker) NO_THREAD_SAFETY_ANALYSIS;
  // One more task for an idle slot, if there is one.
  void wakeIdleSlot();
  // Counts one more active task if a slot is free.
  bool takeIdleSlot();
  Worker* acquireWorker();
  void releaseWorker(Worker* worker);

  // The worker of the task running on this thread, while it visits.
  static thread_local Worker* currentWorker;
  static thread_local NodeScheduler* currentScheduler;
  // The Captures' workers of this thread, one per nesting depth (a packet
  // delivered inside a generator call, say), kept empty for the next: a
  // received packet or a generator call allocates nothing for its Capture.
  static thread_local std::vector<std::unique_ptr<Worker>> captureWorkers;
  static thread_local size_t captureDepth;

  log4cxx::LoggerPtr logger;
  boost::asio::io_service* processing;
  const int threads;
  const int priorities;  // the number of ready lists
  core::lang::ReadWriteLock* sliceReConfigurationLock;
  const std::atomic<bool>* running;
  SliceRegistry sliceRegistry;

  // Ready lists, index 0 the highest priority; a slice may stand in a list
  // several times (once per request its flow controller let through).
  core::lang::SpinLock processingTaskQueueLock;
  std::vector<std::deque<OperatorSliceContainer*>> processingTaskQueue GUARDED_BY(processingTaskQueueLock);
  core::lang::SpinLock activeTasksLock;
  // Tasks posted and not finished, at most threads.
  int activeTasks GUARDED_BY(activeTasksLock);
  // One worker per task slot, made at construction; those not held by a
  // running task (idleWorkers) have empty lists.
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<Worker*> idleWorkers GUARDED_BY(activeTasksLock);
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_NODESCHEDULER_H_
