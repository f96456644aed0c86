/*
 * Runs one asio io_service on a list of WorkerThreads. The constructor creates the workers and
 * start launches them. setSize shuts down or starts workers to reach a target number of active
 * ones. join waits until no worker has an unjoined thread. workersLock guards the list, which only
 * grows, and the destructor stops the loop, joins and deletes every worker, then deletes the loop.
 */
#include "corvalinthus/ThreadPool.h"

#include "core/lang/Guard.h"

namespace corvalinthus {

ThreadPool::ThreadPool(int threads)
    : logger(core::util::getLogger("corvalinthus.ThreadPool")), ios(new boost::asio::io_service()) {
  CORV_LOG_DEBUG(logger, "Launching threadPool with " << threads << " threads");
  for (int i = 0; i < threads; i++) {
    workerThreads.push_back(new WorkerThread(ios));
  }
}

ThreadPool::~ThreadPool() {
  // Stopping first lets workers waiting in run_one return, so the join below can end.
  ios->stop();
  join();
  for (WorkerThread* worker : workerThreads) {
    delete worker;
  }
  workerThreads.clear();
  delete ios;
}

void ThreadPool::start() {
  core::lang::Guard<core::lang::Lock> guard(workersLock);
  for (WorkerThread* worker : workerThreads) {
    worker->start();
  }
}

void ThreadPool::join() {
  // Join one worker at a time and look again from the start of the list:
  // a handler on a worker not yet joined may restart a worker that was
  // already passed, or append one.
  for (;;) {
    WorkerThread* next = nullptr;
    {
      core::lang::Guard<core::lang::Lock> guard(workersLock);
      for (WorkerThread* worker : workerThreads) {
        if (worker->hasThread()) {
          next = worker;
          break;
        }
      }
    }
    if (next == nullptr) {
      return;
    }
    // Joined without workersLock, so setSize can run meanwhile.
    next->join();
  }
}

int ThreadPool::getSize() {
  core::lang::Guard<core::lang::Lock> guard(workersLock);
  return getSizeLocked();
}

int ThreadPool::getSizeLocked() {
  int size = 0;
  for (WorkerThread* worker : workerThreads) {
    if (worker->isActive()) {
      size++;
    }
  }
  return size;
}

void ThreadPool::setSize(int size) {
  core::lang::Guard<core::lang::Lock> guard(workersLock);
  // Example: with 4 active workers, size 2 shuts down the first two active ones. With 4 active and
  // one inactive, size 6 restarts the inactive one and then creates one more.
  int current = getSizeLocked();
  if (size < current) {
    int surplus = current - size;
    for (WorkerThread* worker : workerThreads) {
      if (surplus == 0) {
        break;
      }
      if (worker->isActive()) {
        worker->shutdown();
        surplus--;
      }
    }
  } else if (size > current) {
    int missing = size - current;
    for (WorkerThread* worker : workerThreads) {
      if (missing == 0) {
        break;
      }
      if (!worker->isActive()) {
        worker->start();
        missing--;
      }
    }
    // New workers go at the end, so the list stays in creation order.
    for (; missing > 0; missing--) {
      WorkerThread* worker = new WorkerThread(ios);
      workerThreads.push_back(worker);
      worker->start();
    }
  }
}

}  // namespace corvalinthus
