#include "core/lang/Thread.h"

#include <errno.h>
#include <time.h>

namespace core {
namespace lang {

void* runThreadBridge(void* arg) {
  Thread* t = static_cast<Thread*>(arg);
  try {
    t->run();
  } catch (Throwable* e) {
    t->uncaughtException(t, e);
  }
  return nullptr;
}

Thread::Thread() : id(0), thread(new pthread_t()) {}

Thread::~Thread() { delete thread; }

void Thread::start() { pthread_create(thread, nullptr, &runThreadBridge, this); }

void Thread::join() { pthread_join(*thread, nullptr); }

void Thread::sleep(long millis) {
  if (millis <= 0) return;
  timespec ts;
  ts.tv_sec = millis / 1000;
  ts.tv_nsec = (millis % 1000) * 1000000L;
  // Sleep out the remainder after a signal; any other failure ends the wait
  // (retrying it would spin for ever).
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace lang
}  // namespace core
