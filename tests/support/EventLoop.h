// A private asio event loop run by a few threads, for tests of the network
// classes. Constructed and destroyed on the test's thread; everything bound
// to it must be gone (no pending reads or accepts) before it is destroyed,
// because the destructor waits for the loop to run out of work.
#ifndef CORVALINTHUS_TESTS_SUPPORT_EVENTLOOP_H_
#define CORVALINTHUS_TESTS_SUPPORT_EVENTLOOP_H_

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>

namespace corvtest {

class EventLoop {
 public:
  explicit EventLoop(int threads = 1) : work(boost::asio::make_work_guard(ios)) {
    for (int i = 0; i < threads; i++) {
      this->threads.emplace_back([this]() { ios.run(); });
    }
  }
  ~EventLoop() {
    work.reset();
    for (std::thread& t : threads) t.join();
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_service& service() { return ios; }

  bool isLoopThread(std::thread::id id) const {
    for (const std::thread& t : threads) {
      if (t.get_id() == id) return true;
    }
    return false;
  }

  // Returns once every loop thread has finished what it was running and
  // everything queued before the call: each thread is held at a barrier
  // task until all of them have reached it.
  void drain() {
    std::mutex m;
    std::condition_variable cv;
    size_t arrived = 0, left = 0;
    for (size_t i = 0; i < threads.size(); i++) {
      boost::asio::post(ios, [&]() {
        std::unique_lock<std::mutex> lock(m);
        arrived++;
        cv.notify_all();
        cv.wait(lock, [&] { return arrived == threads.size(); });
        left++;
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return left == threads.size(); });
  }

 private:
  boost::asio::io_service ios;
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work;
  std::vector<std::thread> threads;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_EVENTLOOP_H_
