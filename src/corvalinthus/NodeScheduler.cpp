#include "corvalinthus/NodeScheduler.h"

#include <algorithm>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include "core/lang/ScopeGuard.h"
#include "core/util/Logging.h"
#include "corvalinthus/OperatorSliceContainer.h"

namespace corvalinthus {

namespace {

// The slice whose generator task runs on this thread, while its generate()
// runs: an immediate resubmission from inside it continues that task.
thread_local OperatorSliceContainer* generating = nullptr;

}  // namespace

NodeScheduler::NodeScheduler(boost::asio::io_service* processing, int threads, int priorities,
                             core::lang::ReadWriteLock* sliceReConfigurationLock, const std::atomic<bool>* running,
                             SliceRegistry sliceRegistry)
    : logger(core::util::getLogger("corvalinthus.Node")),
      processing(processing),
      threads(std::max(1, threads)),
      sliceReConfigurationLock(sliceReConfigurationLock),
      running(running),
      sliceRegistry(std::move(sliceRegistry)),
      processingTaskQueue(static_cast<size_t>(std::max(1, priorities))),
      activeTasks(0) {}

NodeScheduler::~NodeScheduler() {}

bool NodeScheduler::submitProcessingTask(OperatorSliceContainer* operatorSliceContainer, int priority) {
  if (priority < 0 || priority >= getPriorities()) {
    CORV_LOG_ERROR(logger, "Dropping processing request of slice uid " << operatorSliceContainer->getSliceUId()
                                                                       << " with priority " << priority
                                                                       << " - priorities range from 0 to "
                                                                       << getPriorities() - 1);
    return false;
  }
  processingTaskQueueLock.lock();
  processingTaskQueue[priority].push_back(operatorSliceContainer);
  size_t queued = 0;
  for (auto& list : processingTaskQueue) queued += list.size();
  processingTaskQueueLock.unlock();

  activeTasksLock.lock();
  int missing = threads - activeTasks;
  activeTasks = threads;
  activeTasksLock.unlock();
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
  return true;
}

void NodeScheduler::removeProcessingTask(OperatorSliceContainer* operatorSliceContainer) {
  processingTaskQueueLock.lock();
  for (auto& list : processingTaskQueue) {
    list.erase(std::remove(list.begin(), list.end(), operatorSliceContainer), list.end());
  }
  processingTaskQueueLock.unlock();
}

bool NodeScheduler::process() {
  sliceReConfigurationLock->lockReader();
  try {
    for (auto& list : processingTaskQueue) {
      for (int visited = 0; visited < kSlicesPerVisit; ++visited) {
        processingTaskQueueLock.lock();
        if (list.empty()) {
          processingTaskQueueLock.unlock();
          break;
        }
        OperatorSliceContainer* slice = list.front();
        list.pop_front();
        processingTaskQueueLock.unlock();
        slice->process();
      }
      processingTaskQueueLock.lock();
      bool more = !list.empty();
      processingTaskQueueLock.unlock();
      if (more) {
        sliceReConfigurationLock->unlock();
        return true;
      }
    }
  } catch (...) {
    // The pool thread ends the process; the lock must not outlive the
    // visit even so.
    sliceReConfigurationLock->unlock();
    throw;
  }
  sliceReConfigurationLock->unlock();
  return false;
}

void NodeScheduler::onProcess() {
  if (!running->load()) {
    activeTasksLock.lock();
    --activeTasks;
    activeTasksLock.unlock();
    return;
  }
  {
    // The slot is given back however the visit ends, unless the task goes
    // on.
    auto slot = core::lang::makeScopeGuard([this] {
      activeTasksLock.lock();
      --activeTasks;
      activeTasksLock.unlock();
    });
    if (process()) {
      // The task goes on: queued behind the handlers already waiting, but
      // kept on this thread rather than waking an idle one for every visit.
      slot.dismiss();
      boost::asio::defer(*processing, [this] { onProcess(); });
      return;
    }
  }
  // A submission made after the visit's last look may have found every task
  // slot taken and posted nothing: take the slot back and go on.
  if (!hasWork()) return;
  activeTasksLock.lock();
  bool resume = activeTasks < threads;
  if (resume) ++activeTasks;
  activeTasksLock.unlock();
  if (resume) postProcessingTask();
}

bool NodeScheduler::hasWork() {
  processingTaskQueueLock.lock();
  bool work = false;
  for (auto& list : processingTaskQueue) {
    if (!list.empty()) {
      work = true;
      break;
    }
  }
  processingTaskQueueLock.unlock();
  return work;
}

void NodeScheduler::postProcessingTask() {
  boost::asio::post(*processing, [this] { onProcess(); });
}

int NodeScheduler::getActiveTasks() {
  activeTasksLock.lock();
  int active = activeTasks;
  activeTasksLock.unlock();
  return active;
}

bool NodeScheduler::submitGeneratorTask(OperatorSliceContainer* operatorSliceContainer, int interval) {
  if (!running->load() || interval < 0) return false;
  int sliceUId = operatorSliceContainer->getSliceUId();
  if (interval == 0) {
    auto task = [this, operatorSliceContainer, sliceUId] {
      onExecuteGenerateTask(nullptr, operatorSliceContainer, sliceUId);
    };
    if (generating == operatorSliceContainer) {
      // The slice asks again from inside its own generate(): the task goes
      // on on this thread instead of waking another one for each call.
      boost::asio::defer(*processing, std::move(task));
    } else {
      boost::asio::post(*processing, std::move(task));
    }
    return true;
  }
  boost::asio::deadline_timer* timer =
      new boost::asio::deadline_timer(*processing, boost::posix_time::microseconds(interval));
  timer->async_wait([this, timer, operatorSliceContainer, sliceUId](const boost::system::error_code&) {
    onExecuteGenerateTask(timer, operatorSliceContainer, sliceUId);
  });
  return true;
}

void NodeScheduler::onExecuteGenerateTask(boost::asio::deadline_timer* timer,
                                          OperatorSliceContainer* operatorSliceContainer, int sliceUId) {
  delete timer;
  if (!running->load()) return;
  sliceReConfigurationLock->lockReader();
  try {
    // A slice removed while its task waited is not called.
    if (sliceRegistry(sliceUId)) {
      generating = operatorSliceContainer;
      operatorSliceContainer->generate();
      generating = nullptr;
    }
  } catch (...) {
    generating = nullptr;
    sliceReConfigurationLock->unlock();
    throw;
  }
  sliceReConfigurationLock->unlock();
}

}  // namespace corvalinthus
