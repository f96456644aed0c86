#include "corvalinthus/utils/RearmingTimer.h"

#include <algorithm>
#include <utility>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/post.hpp>

#include "core/lang/Guard.h"
#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"

namespace corvalinthus {
namespace utils {

namespace {
typedef core::lang::Guard<core::lang::SpinLock> SpinGuard;
}  // namespace

struct RearmingTimer::State : std::enable_shared_from_this<RearmingTimer::State> {
  explicit State(boost::asio::io_context& ios) : ios(ios), timer(ios) {}

  // Arms the next run of `generation` after delayMicros (0: posted).
  void arm(uint64_t generation, int64_t delayMicros) REQUIRES(lock) {
    std::weak_ptr<State> weak = shared_from_this();
    if (delayMicros <= 0) {
      boost::asio::post(ios, [weak, generation] { fire(weak, generation); });
      return;
    }
    timer.expires_from_now(boost::posix_time::microseconds(delayMicros));
    timer.async_wait([weak, generation](const boost::system::error_code& error) {
      // Aborted: stopped, restarted or destroyed meanwhile.
      if (!error) fire(weak, generation);
    });
  }

  // Ends the chain now; what it held is handed to the caller, who drops it
  // outside the lock.
  std::shared_ptr<Run> end() REQUIRES(lock) {
    ++generation;
    timer.cancel();
    return std::move(run);
  }

  // A handler of the loop: the run of `generation`, unless the chain has
  // gone, was stopped or restarted meanwhile; then the next one.
  static void fire(const std::weak_ptr<State>& weak, uint64_t generation) {
    std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    std::shared_ptr<Run> current;
    {
      SpinGuard guard(state->lock);
      if (state->generation != generation) return;
      current = state->run;
    }
    int64_t next = (*current)();
    // Declared before the guard: what an ended chain held goes after the
    // lock is given back.
    std::shared_ptr<Run> dropped;
    std::shared_ptr<State> self;
    SpinGuard guard(state->lock);
    if (state->generation != generation) return;
    if (next < 0) {
      self = std::move(state->self);
      dropped = state->end();
      return;
    }
    state->arm(generation, next);
  }

  boost::asio::io_context& ios;
  core::lang::SpinLock lock;
  boost::asio::deadline_timer timer GUARDED_BY(lock);
  // Bumped by every start and end: handlers of an earlier chain find it
  // changed and do nothing.
  uint64_t generation GUARDED_BY(lock) = 0;
  std::shared_ptr<Run> run GUARDED_BY(lock);
  // A launched chain's hold on itself, until its run ends it.
  std::shared_ptr<State> self GUARDED_BY(lock);
};

RearmingTimer::RearmingTimer(boost::asio::io_context& ios) : state(std::make_shared<State>(ios)) {}

RearmingTimer::~RearmingTimer() { stop(); }

void RearmingTimer::start(int64_t delayMicros, Run run) {
  std::shared_ptr<Run> replaced;
  SpinGuard guard(state->lock);
  replaced = state->end();
  state->run = std::make_shared<Run>(std::move(run));
  state->arm(state->generation, delayMicros);
}

void RearmingTimer::stop() {
  std::shared_ptr<Run> dropped;
  SpinGuard guard(state->lock);
  dropped = state->end();
}

void RearmingTimer::launch(boost::asio::io_context& ios, int64_t delayMicros, Run run) {
  std::shared_ptr<State> state = std::make_shared<State>(ios);
  SpinGuard guard(state->lock);
  state->self = state;
  state->run = std::make_shared<Run>(std::move(run));
  state->arm(state->generation, delayMicros);
}

}  // namespace utils
}  // namespace corvalinthus
