#include "corvalinthus/NodeScheduler.h"

#include "core/net/TCPConnection.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include "core/lang/Guard.h"
#include "core/lang/ScopeGuard.h"
#include "core/util/Logging.h"
#include "corvalinthus/OperatorSliceContainer.h"
#include "corvalinthus/utils/RearmingTimer.h"

namespace corvalinthus {

namespace {
typedef core::lang::Guard<core::lang::SpinLock> SpinGuard;
}  // namespace

thread_local NodeScheduler::Worker* NodeScheduler::currentWorker = nullptr;
thread_local NodeScheduler* NodeScheduler::currentScheduler = nullptr;
thread_local std::vector<std::unique_ptr<NodeScheduler::Worker>> NodeScheduler::captureWorkers;
thread_local size_t NodeScheduler::captureDepth = 0;

NodeScheduler::NodeScheduler(boost::asio::io_service* processing, int threads, int priorities,
                             core::lang::ReadWriteLock* sliceReConfigurationLock, const std::atomic<bool>* running,
                             SliceRegistry sliceRegistry)
    : logger(core::util::getLogger("corvalinthus.Node")),
      processing(processing),
      threads(std::max(1, threads)),
      priorities(std::max(1, priorities)),
      sliceReConfigurationLock(sliceReConfigurationLock),
      running(running),
      sliceRegistry(std::move(sliceRegistry)),
      processingTaskQueue(static_cast<size_t>(this->priorities)),
      activeTasks(0) {
  SpinGuard guard(activeTasksLock);
  for (int i = 0; i < this->threads; ++i) {
    workers.emplace_back(new Worker());
    Worker* worker = workers.back().get();
    SpinGuard lists(worker->lock);
    worker->lists.resize(static_cast<size_t>(this->priorities));
    idleWorkers.push_back(worker);
  }
}

NodeScheduler::~NodeScheduler() {}

bool NodeScheduler::submitProcessingTask(OperatorSliceContainer* operatorSliceContainer, int priority) {
  if (priority < 0 || priority >= getPriorities()) {
    CORV_LOG_ERROR(logger, "Dropping processing request of slice uid " << operatorSliceContainer->getSliceUId()
                                                                       << " with priority " << priority
                                                                       << " - priorities range from 0 to "
                                                                       << getPriorities() - 1);
    return false;
  }
  Worker* worker = currentWorker;
  if (worker != nullptr && currentScheduler == this) {
    // Work made by this task's own pass stays with it.
    int size;
    {
      SpinGuard guard(worker->lock);
      worker->lists[priority].push_back(operatorSliceContainer);
      size = worker->size.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    // More than the task takes next: an idle slot shares it, so that a slice
    // never waits behind another one's passes while a thread is free.
    if (size > 1 && worker->shared) wakeIdleSlot();
    return true;
  }
  submitToNode(operatorSliceContainer, priority);
  return true;
}

void NodeScheduler::submitToNode(OperatorSliceContainer* operatorSliceContainer, int priority) {
  size_t queued = 0;
  {
    SpinGuard guard(processingTaskQueueLock);
    processingTaskQueue[priority].push_back(operatorSliceContainer);
    for (auto& list : processingTaskQueue) queued += list.size();
  }
  int missing;
  {
    SpinGuard guard(activeTasksLock);
    missing = threads - activeTasks;
    activeTasks = threads;
  }
  // Every free slot gets its task, but only as many of them wake an idle
  // thread as there are slices waiting: the others are queued behind the
  // submitting handler (on a pool thread) and end at once when they find
  // nothing, instead of costing a thread wake-up each.
  int waking = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(missing, 0)), queued));
  for (int i = 0; i < missing; ++i) {
    if (i < waking) {
      postProcessingTask();
    } else {
      boost::asio::defer(*processing, [this] { onProcess(); });
    }
  }
}

void NodeScheduler::wakeIdleSlot() {
  if (takeIdleSlot()) postProcessingTask();
}

bool NodeScheduler::takeIdleSlot() {
  SpinGuard guard(activeTasksLock);
  if (activeTasks >= threads) return false;
  ++activeTasks;
  return true;
}

void NodeScheduler::removeProcessingTask(OperatorSliceContainer* operatorSliceContainer) {
  {
    SpinGuard guard(processingTaskQueueLock);
    for (auto& list : processingTaskQueue) {
      list.erase(std::remove(list.begin(), list.end(), operatorSliceContainer), list.end());
    }
  }
  for (auto& worker : workers) {
    SpinGuard guard(worker->lock);
    int removed = 0;
    for (auto& list : worker->lists) {
      auto end = std::remove(list.begin(), list.end(), operatorSliceContainer);
      removed += static_cast<int>(list.end() - end);
      list.erase(end, list.end());
    }
    worker->size.fetch_sub(removed, std::memory_order_relaxed);
  }
}

NodeScheduler::Worker* NodeScheduler::acquireWorker() {
  SpinGuard guard(activeTasksLock);
  // A running task holds a slot, so a worker is always free for it.
  Worker* worker = idleWorkers.back();
  idleWorkers.pop_back();
  return worker;
}

void NodeScheduler::releaseWorker(Worker* worker) {
  SpinGuard guard(activeTasksLock);
  idleWorkers.push_back(worker);
  --activeTasks;
}

OperatorSliceContainer* NodeScheduler::takeFromNode(int priority) {
  SpinGuard guard(processingTaskQueueLock);
  auto& list = processingTaskQueue[priority];
  if (list.empty()) return nullptr;
  OperatorSliceContainer* slice = list.front();
  list.pop_front();
  return slice;
}

OperatorSliceContainer* NodeScheduler::takeFromOther(Worker* worker, int priority) {
  for (auto& other : workers) {
    if (other.get() == worker || other->size.load(std::memory_order_relaxed) == 0) continue;
    OperatorSliceContainer* slice = takeFromWorker(other.get(), priority);
    if (slice != nullptr) return slice;
  }
  return nullptr;
}

OperatorSliceContainer* NodeScheduler::takeFromWorker(Worker* worker, int priority) {
  SpinGuard guard(worker->lock);
  auto& list = worker->lists[priority];
  if (list.empty()) return nullptr;
  OperatorSliceContainer* slice = list.front();
  list.pop_front();
  worker->size.fetch_sub(1, std::memory_order_relaxed);
  return slice;
}

OperatorSliceContainer* NodeScheduler::take(Worker* worker, int priority) {
  OperatorSliceContainer* slice = nullptr;
  if (worker->size.load(std::memory_order_relaxed) > 0) {
    // Every tenth slice comes from the node's list while both have work.
    if (worker->fromOwnSinceNode >= kSlicesPerVisit) {
      slice = takeFromNode(priority);
      if (slice != nullptr) {
        worker->fromOwnSinceNode = 0;
        return slice;
      }
    }
    slice = takeFromWorker(worker, priority);
    if (slice != nullptr) {
      ++worker->fromOwnSinceNode;
      return slice;
    }
  }
  slice = takeFromNode(priority);
  if (slice != nullptr) {
    worker->fromOwnSinceNode = 0;
    return slice;
  }
  return takeFromOther(worker, priority);
}

bool NodeScheduler::process() {
  // A visit outside the tasks: its own work goes to the node's lists after.
  Worker visitor;
  {
    SpinGuard guard(visitor.lock);
    visitor.lists.resize(static_cast<size_t>(priorities));
  }
  auto flush = core::lang::makeScopeGuard([this, &visitor] { handOn(&visitor); });
  return visit(&visitor);
}

bool NodeScheduler::visit(Worker* worker) {
  // What the passes stage for other nodes leaves when the visit ends,
  // after the lock, in one write per connection.
  core::net::TCPConnection::FlushScope flushAtEnd;
  // The pool thread ends the process when anything escapes; the lock must
  // not outlive the visit even so.
  core::lang::ReadGuard slices(sliceReConfigurationLock);
  Worker* outerWorker = currentWorker;
  NodeScheduler* outerScheduler = currentScheduler;
  currentWorker = worker;
  currentScheduler = this;
  auto end = core::lang::makeScopeGuard([outerWorker, outerScheduler] {
    currentWorker = outerWorker;
    currentScheduler = outerScheduler;
  });
  for (int priority = 0; priority < priorities; ++priority) {
    bool served = false;
    for (int visited = 0; visited < kSlicesPerVisit; ++visited) {
      OperatorSliceContainer* slice = take(worker, priority);
      if (slice == nullptr) break;
      served = true;
      slice->process();
    }
    if (!served) continue;
    if (hasWorkAt(worker, priority)) return true;
  }
  return worker->size.load(std::memory_order_relaxed) > 0;
}

void NodeScheduler::onProcess() {
  if (!running->load()) {
    SpinGuard guard(activeTasksLock);
    --activeTasks;
    return;
  }
  onProcess(acquireWorker());
}

void NodeScheduler::onProcess(Worker* worker) {
  if (!running->load()) {
    {
      SpinGuard guard(worker->lock);
      for (auto& list : worker->lists) list.clear();
      worker->size.store(0, std::memory_order_relaxed);
    }
    releaseWorker(worker);
    return;
  }
  {
    // The slot is given back however the visit ends, unless the task goes
    // on.
    auto slot = core::lang::makeScopeGuard([this, worker] { releaseWorker(worker); });
    if (visit(worker)) {
      // The task goes on: queued behind the handlers already waiting, but
      // kept on this thread rather than waking an idle one for every visit.
      slot.dismiss();
      boost::asio::defer(*processing, [this, worker] { onProcess(worker); });
      return;
    }
  }
  // A submission made after the visit's last look may have found every task
  // slot taken and posted nothing: take the slot back and go on.
  if (hasWork()) wakeIdleSlot();
}

bool NodeScheduler::hasWork() {
  for (auto& worker : workers) {
    if (worker->size.load(std::memory_order_relaxed) > 0) return true;
  }
  SpinGuard guard(processingTaskQueueLock);
  for (auto& list : processingTaskQueue) {
    if (!list.empty()) return true;
  }
  return false;
}

bool NodeScheduler::hasWorkAt(Worker* worker, int priority) {
  {
    SpinGuard guard(worker->lock);
    if (!worker->lists[priority].empty()) return true;
  }
  SpinGuard guard(processingTaskQueueLock);
  return !processingTaskQueue[priority].empty();
}

void NodeScheduler::postProcessingTask() {
  boost::asio::post(*processing, [this] { onProcess(); });
}

int NodeScheduler::getActiveTasks() {
  SpinGuard guard(activeTasksLock);
  return activeTasks;
}

bool NodeScheduler::submitGeneratorTask(OperatorSliceContainer* operatorSliceContainer, int interval) {
  if (!running->load() || interval < 0) return false;
  int sliceUId = operatorSliceContainer->getSliceUId();
  if (interval == 0) {
    auto task = [this, operatorSliceContainer, sliceUId] { onExecuteGenerateTask(operatorSliceContainer, sliceUId); };
    if (processing->get_executor().running_in_this_thread()) {
      // The slice asks again from inside its own generate(), or a pass of
      // its slice lets it go on: the task goes on on this thread, where its
      // slice's events are, instead of waking another one for each call.
      boost::asio::defer(*processing, std::move(task));
    } else {
      boost::asio::post(*processing, std::move(task));
    }
    return true;
  }
  utils::RearmingTimer::launch(*processing, interval, [this, operatorSliceContainer, sliceUId]() -> int64_t {
    onExecuteGenerateTask(operatorSliceContainer, sliceUId);
    return utils::RearmingTimer::kStop;
  });
  return true;
}

void NodeScheduler::onExecuteGenerateTask(OperatorSliceContainer* operatorSliceContainer, int sliceUId) {
  if (!running->load()) return;
  core::net::TCPConnection::FlushScope flushAtEnd;
  // The pool thread ends the process when anything escapes; the lock must
  // not outlive the call even so.
  core::lang::ReadGuard slices(sliceReConfigurationLock);
  // A slice removed while its task waited is not called.
  if (!sliceRegistry(sliceUId)) return;
  // The generated events are processed here first, as long as that is
  // quick (the next call was queued by generate() itself, or waits for
  // these passes).
  Capture capture(this);
  operatorSliceContainer->generate();
  capture.processHere();
}

NodeScheduler::Capture::Capture(NodeScheduler* scheduler)
    : scheduler(scheduler), worker(nullptr), outerWorker(currentWorker), outerScheduler(currentScheduler) {
  if (captureWorkers.size() == captureDepth) {
    captureWorkers.emplace_back(new Worker());
    captureWorkers.back()->shared = false;
  }
  worker = captureWorkers[captureDepth].get();
  ++captureDepth;
  // Schedulers of different priority counts may share the thread (nodes
  // of one process in tests).
  if (worker->lists.size() != static_cast<size_t>(scheduler->priorities)) {
    worker->lists.resize(static_cast<size_t>(scheduler->priorities));
  }
  currentWorker = worker;
  currentScheduler = scheduler;
}

NodeScheduler::Capture::~Capture() {
  currentWorker = outerWorker;
  currentScheduler = outerScheduler;
  scheduler->handOn(worker);
  --captureDepth;
}

void NodeScheduler::handOn(Worker* worker) {
  if (worker->size.load(std::memory_order_relaxed) == 0) return;
  for (size_t p = 0; p < worker->lists.size(); ++p) {
    for (OperatorSliceContainer* slice : worker->lists[p]) submitToNode(slice, static_cast<int>(p));
    worker->lists[p].clear();
  }
  worker->size.store(0, std::memory_order_relaxed);
}

void NodeScheduler::Capture::processHere() {
  // Only the processing pool processes.
  if (!scheduler->processing->get_executor().running_in_this_thread()) {
    scheduler->handOn(worker);
    return;
  }
  OperatorSliceContainer* first = nullptr;
  int priority = 0;
  for (size_t p = 0; p < worker->lists.size() && first == nullptr; ++p) {
    if (!worker->lists[p].empty()) {
      first = worker->lists[p].front();
      worker->lists[p].pop_front();
      worker->size.fetch_sub(1, std::memory_order_relaxed);
      priority = static_cast<int>(p);
    }
  }
  scheduler->handOn(worker);
  if (first == nullptr) return;
  first->process();
  // What its passes made ready at its priority, as a visit goes on, while
  // the handler's own work waits no longer than kCaptureMicros beyond the
  // first pass (the clock is read only when there is more).
  auto& list = worker->lists[priority];
  if (list.empty()) return;
  const auto started = std::chrono::steady_clock::now();
  while (!list.empty()) {
    if (std::chrono::steady_clock::now() - started >= std::chrono::microseconds(kCaptureMicros)) break;
    OperatorSliceContainer* next = list.front();
    list.pop_front();
    worker->size.fetch_sub(1, std::memory_order_relaxed);
    next->process();
  }
}

}  // namespace corvalinthus
