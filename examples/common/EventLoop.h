// The thread on which a sample manager makes its decisions, and the queue
// that feeds it. The manager's callbacks post copies of what they got and
// return; the loop hands each event, in posting order, to the manager's
// handler on its own thread, and calls the idle function when nothing came
// for an interval. So no lock is held while the manager calls the control
// interface, and an outcome reported inside a request simply waits its turn.
//
// Ownership: the loop owns its thread. stop() (also called by the
// destructor) lets the events posted before it be handled, then ends the
// thread; a manager calls it first in its destructor, while what the
// handler touches still exists. A stop from the loop's own thread (the
// engine deleting the manager from inside a callback the loop made)
// detaches the thread instead of joining it.
//
// Threads: post() from any thread; start() and stop() from the manager's
// init and destructor.
#ifndef CORVALINTHUS_EXAMPLES_EVENTLOOP_H_
#define CORVALINTHUS_EXAMPLES_EVENTLOOP_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace sample {

template <typename Event>
class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() { stop(); }

  // idle may be empty; it runs after every event too, and after each
  // interval without one.
  void start(std::function<void(const Event&)> handle, std::function<void()> idle = nullptr,
             std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
    thread = std::thread([this, handle, idle, interval] { run(handle, idle, interval); });
  }

  void post(const Event& event) {
    {
      std::lock_guard<std::mutex> guard(lock);
      queue.emplace_back(false, event);
    }
    queued.notify_one();
  }

  void stop() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      queue.emplace_back(true, Event());
    }
    queued.notify_one();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

 private:
  void run(const std::function<void(const Event&)>& handle, const std::function<void()>& idle,
           std::chrono::milliseconds interval) {
    for (;;) {
      std::pair<bool, Event> next;
      {
        std::unique_lock<std::mutex> guard(lock);
        if (!queued.wait_for(guard, interval, [this] { return !queue.empty(); })) {
          guard.unlock();
          if (idle) idle();
          continue;
        }
        next = std::move(queue.front());
        queue.pop_front();
      }
      if (next.first) return;
      handle(next.second);
      if (idle) idle();
    }
  }

  std::mutex lock;  // guards queue
  std::condition_variable queued;
  std::deque<std::pair<bool, Event>> queue;  // (stop, event)
  std::thread thread;
};

}  // namespace sample

#endif  // CORVALINTHUS_EXAMPLES_EVENTLOOP_H_
