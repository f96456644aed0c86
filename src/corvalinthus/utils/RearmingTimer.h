// A chain of timed runs on an event loop: the node's periodic duties
// (heartbeat, manager timer, performance report, batch flush), its resends,
// the registration time-outs of new connections and the scheduler's timed
// generator calls. A run starts after a delay, and what it returns says when
// the next one starts: a negative value (kStop) ends the chain, 0 posts the
// next run to the loop at once, a positive value arms the timer for that
// many microseconds. One timer serves the whole chain; no handler allocates
// or deletes its successor.
//
// start() (re)starts the chain with its run, stop() ends it. A run that the
// loop has not begun when stop() (or a restart, or the handle's destruction)
// returns never begins, and nothing is armed after a run that was already
// going; a run being dispatched at that very moment may still begin once,
// so a run that must not act late checks its own state under its own lock.
// The runs of one chain never overlap; a restart does not wait for a run of
// the chain it replaces. launch() starts a chain without a handle, which
// lives until its run returns kStop (a resend, a one-shot call).
//
// Ownership: the handle owns the chain's timer and its run; the loop is the
// caller's. Handlers on the loop hold the chain weakly, so a handle may be
// destroyed while a run is armed (the run is then dropped unrun) and must
// be destroyed before its loop. A launched chain keeps itself until its run
// ends it; one whose loop is destroyed first is leaked, never run.
//
// Threads: runs execute on the loop's threads. start(), stop() and the
// destructor may be called from any thread, also from inside a run of the
// chain, and while holding locks the run takes: the chain's own lock is
// taken last and never held during a run.
#ifndef CORVALINTHUS_UTILS_REARMINGTIMER_H_
#define CORVALINTHUS_UTILS_REARMINGTIMER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace corvalinthus {
namespace utils {

class RearmingTimer {
 public:
  // Returned by a run: no further run.
  static const int64_t kStop = -1;
  // A run; returns the delay of the next run (µs), 0 for at once, or kStop.
  typedef std::function<int64_t()> Run;

  explicit RearmingTimer(boost::asio::io_context& ios);
  // Stops the chain.
  ~RearmingTimer();

  // Stops a chain started before, then starts this one: its first run after
  // delayMicros (0 or less: posted at once).
  void start(int64_t delayMicros, Run run);
  void stop();

  // A chain without a handle, as start() would begin it.
  static void launch(boost::asio::io_context& ios, int64_t delayMicros, Run run);

 private:
  RearmingTimer(const RearmingTimer&) = delete;
  RearmingTimer& operator=(const RearmingTimer&) = delete;

  // The timer, the run and the chain's generation, shared with the
  // handlers on the loop.
  struct State;
  std::shared_ptr<State> state;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_REARMINGTIMER_H_
