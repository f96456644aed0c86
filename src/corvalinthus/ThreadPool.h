// An event loop (boost asio io_service) with a resizable set of worker
// threads that run its handlers. The node's sockets, timers and tasks are
// bound to a pool's loop; all asynchronous work runs on its threads.
//
// A pool ends when its loop has no work left (no queued handler, armed timer
// or pending socket operation): every worker returns and join() returns.
// A loop that has run out of work stays stopped, so owners keep work queued
// for as long as the pool must live.
//
// Ownership: the pool owns its event loop and its workers. Sockets and
// timers bound to the loop belong to their owners and must be gone before
// the pool is deleted.
//
// Threads: construct, start(), join() and delete on the owner's thread.
// getIoService() from any thread. setSize() and getSize() from any thread,
// one setSize at a time (the node's parameter update); join() may run at the
// same time as setSize() and waits also for the workers that setSize starts
// from a pool handler while join() waits.
#ifndef CORVALINTHUS_THREADPOOL_H_
#define CORVALINTHUS_THREADPOOL_H_

#include <boost/asio/io_service.hpp>
#include <vector>

#include "core/lang/Lock.h"
#include "core/util/Logging.h"
#include "corvalinthus/WorkerThread.h"

namespace corvalinthus {

class ThreadPool {
 public:
  // The most threads a node's pools may have: the range of the node's
  // thread settings and of their update on a running node is 1 to this.
  static const int kMaxThreads = 1024;

  // Creates the loop and `threads` workers, none started yet.
  explicit ThreadPool(int threads);
  // Stops the loop if it still has work and joins every worker first, so a
  // worker never outlives the loop it runs.
  virtual ~ThreadPool();

  void start();
  // Returns when every worker thread has ended.
  void join();

  boost::asio::io_service* getIoService() { return ios; }

  // Number of active workers.
  int getSize();
  // Shrinking shuts down the first active workers in list order (each ends
  // after its current handler); growing starts inactive workers again in
  // list order, then adds new ones.
  void setSize(int size);

 private:
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int getSizeLocked() REQUIRES(workersLock);

  log4cxx::LoggerPtr logger;
  boost::asio::io_service* ios;              // owned
  // Owned, in creation order. Guarded: setSize may append while join walks
  // the list.
  std::vector<WorkerThread*> workerThreads GUARDED_BY(workersLock);
  core::lang::Lock workersLock;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_THREADPOOL_H_
