#include "corvalinthus/WorkerThread.h"

#include <pthread.h>

#include <sstream>
#include <string>

#include "core/System.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"

namespace corvalinthus {

WorkerThread::WorkerThread(boost::asio::io_service* ios)
    : logger(core::util::getLogger("corvalinthus.WorkerThread")),
      ios(ios),
      active(false),
      looping(false),
      unjoined(false),
      joining(false) {}

WorkerThread::~WorkerThread() {}

void WorkerThread::run() {
  std::ostringstream handle;
  handle << std::hex << static_cast<unsigned long>(pthread_self());
  const std::string hex = handle.str();
  CORV_LOG_DEBUG(logger, "Launching worker thread: [0x" << hex << "]");

  for (;;) {
    std::size_t ran;
    try {
      ran = ios->run_one();
    } catch (...) {
      // A handler deals with its own failures (answers FAILED, logs, closes
      // the connection); what it lets out may have left locks or counts
      // behind, so the node does not go on with it.
      core::System::exitOnFatalError(logger, "Exception escaped a handler: " + core::lang::CaughtException::report());
    }
    if (ran != 0 && active.load()) {
      continue;
    }
    // Decide under stateLock, so that a start() racing with this exit
    // either re-activates the loop or finds it left.
    bool leave;
    {
      core::lang::Guard<core::lang::Lock> guard(stateLock);
      leave = ran == 0 || !active.load();
      if (leave) {
        active.store(false);
        looping = false;
      }
    }
    if (leave) {
      break;
    }
  }

  CORV_LOG_DEBUG(logger, "Tearing down worker thread: [0x" << hex << "]");
}

void WorkerThread::uncaughtException(core::lang::Thread* thread, core::lang::Throwable* throwable) {
  std::string report = throwable->getStacktrace();
  delete throwable;
  core::System::exitOnFatalError(logger, report);
}

void WorkerThread::start() {
  core::lang::Guard<core::lang::Lock> guard(stateLock);
  for (;;) {
    if (looping) {
      // Still inside its loop (in a handler or waiting for one): keep that
      // thread instead of creating a second one.
      active.store(true);
      return;
    }
    if (joining || unjoined) {
      reapLocked();
      continue;
    }
    break;
  }
  active.store(true);
  looping = true;
  unjoined = true;
  core::lang::Thread::start();
}

void WorkerThread::join() {
  core::lang::Guard<core::lang::Lock> guard(stateLock);
  while (joining) {
    stateLock.wait();
  }
  if (unjoined) {
    reapLocked();
  }
}

void WorkerThread::reapLocked() {
  if (joining) {
    // Another thread is joining; it clears `unjoined` when done, unless a
    // start() has created the next thread meanwhile.
    while (joining) {
      stateLock.wait();
    }
    return;
  }
  if (!unjoined) {
    return;
  }
  joining = true;
  // Joined without the lock, which start() and the leaving loop need.
  stateLock.unlock();
  core::lang::Thread::join();
  stateLock.lock();
  joining = false;
  unjoined = false;
  stateLock.notifyAll();
}

bool WorkerThread::hasThread() {
  core::lang::Guard<core::lang::Lock> guard(stateLock);
  return unjoined;
}

void WorkerThread::shutdown() { active.store(false); }

}  // namespace corvalinthus
