// A POSIX thread that runs the object's run(). Created, started once,
// joined once and deleted by its owner after join(); deleting it neither
// stops nor joins the thread. start/join/getId are called from the owner's
// thread; run() and uncaughtException() on the new thread.
#ifndef CORE_LANG_THREAD_H_
#define CORE_LANG_THREAD_H_

#include <pthread.h>
#include <stdint.h>

#include "core/lang/Throwable.h"

namespace core {
namespace lang {

// Entry of every thread: calls run(); a Throwable* escaping it is handed to
// uncaughtException() on the same thread. Returns null.
void* runThreadBridge(void* thread);

class Thread {
 public:
  Thread();

  // Virtual slots in this order: run, uncaughtException, destructor.
  virtual void run() {}
  // Called on the thread itself with an exception that escaped run(); the
  // callee owns the exception.
  virtual void uncaughtException(Thread* thread, Throwable* throwable) {}
  virtual ~Thread();

  void start();
  void join();
  // Identity for log texts only.
  void* getId() { return thread; }
  // Suspends the calling thread; returns at once for millis <= 0.
  static void sleep(long millis);

 private:
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  int32_t id;          // reserved, not set
  pthread_t* thread;   // owned
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_THREAD_H_
