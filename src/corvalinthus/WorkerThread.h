// One thread of a ThreadPool: runs the pool's event-loop handlers one at a
// time until the loop has no work left or the worker is shut down.
//
// Ownership: the ThreadPool owns its workers; a worker only borrows the
// pool's event loop, which outlives it.
//
// Threads: run() and uncaughtException() execute on the worker's own OS
// thread. shutdown() and isActive() may be called from any thread. start()
// and join() are called by the pool (start from setSize on any thread, join
// from the pool's joiner); they keep to one OS thread per worker: starting a
// worker whose previous thread is still inside its loop re-activates that
// thread instead of creating a second one, and a previous thread that has
// already left its loop is joined before a new one is created.
#ifndef CORVALINTHUS_WORKERTHREAD_H_
#define CORVALINTHUS_WORKERTHREAD_H_

#include <atomic>
#include <boost/asio/io_service.hpp>

#include "core/lang/Lock.h"
#include "core/lang/Thread.h"
#include "core/util/Logging.h"

namespace corvalinthus {

class WorkerThread : public core::lang::Thread {
 public:
  explicit WorkerThread(boost::asio::io_service* ios);
  ~WorkerThread() override;

  // The worker loop: run_one until the loop is out of work or the worker
  // has been shut down. Anything a handler lets out (a core exception, a
  // std::exception or any other value) ends the process at once through
  // core::System::exitOnFatalError: one ERROR line "Exception escaped a
  // handler: " + its text (a core exception's full report), exit status 1.
  // Handlers catch what they can handle themselves.
  void run() override;
  // Ends the process the same way, with the exception's report.
  void uncaughtException(core::lang::Thread* thread, core::lang::Throwable* throwable) override;

  // Use these, not the Thread base's: they hold the one-OS-thread rule
  // above. start() marks the worker active at once, so getSize() counts it
  // before its thread is scheduled. join() returns at once when the worker
  // has no thread left to join (never started, or already joined).
  void start();
  void join();
  // True when the worker has an OS thread that has not been joined yet.
  bool hasThread();

  // The worker leaves its loop after the handler it is running or waiting
  // for.
  void shutdown();
  bool isActive() { return active.load(); }

 private:
  // Joins the previous OS thread; releases stateLock while it waits.
  void reapLocked() REQUIRES(stateLock);

  log4cxx::LoggerPtr logger;
  boost::asio::io_service* ios;   // the pool's, not owned
  // Whether the loop should go on after the current handler; read by the
  // worker after every handler, written by shutdown() and start().
  std::atomic<bool> active;

  // Guards the three lifecycle flags below, and with them the decision of
  // the worker to leave its loop against a concurrent start(): a start that
  // wins re-activates the running loop; one that loses sees `looping` false
  // and reaps the thread before it creates the next.
  core::lang::Lock stateLock;
  bool looping GUARDED_BY(stateLock);   // an OS thread is inside run() and has not decided to leave
  bool unjoined GUARDED_BY(stateLock);  // an OS thread has been created and not joined yet
  bool joining GUARDED_BY(stateLock);   // some thread is in pthread_join on it (stateLock released)
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_WORKERTHREAD_H_
