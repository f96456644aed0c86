// Runs a callable when the scope it guards ends, however it ends (return or
// exception), unless dismissed first. Releases what a hot path holds (a
// lock, a count) without a catch-and-rethrow at every exit.
//
// Ownership: holds the callable by value. Threads: belongs to the thread
// whose scope it guards.
#ifndef CORE_LANG_SCOPEGUARD_H_
#define CORE_LANG_SCOPEGUARD_H_

#include <utility>

namespace core {
namespace lang {

template <typename Release>
class ScopeGuard {
 public:
  explicit ScopeGuard(Release release) : release(std::move(release)), armed(true) {}
  ScopeGuard(ScopeGuard&& other) : release(std::move(other.release)), armed(other.armed) { other.armed = false; }
  ~ScopeGuard() {
    if (armed) release();
  }
  // The scope keeps what it holds: nothing runs at its end.
  void dismiss() { armed = false; }

 private:
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  Release release;
  bool armed;
};

template <typename Release>
ScopeGuard<Release> makeScopeGuard(Release release) {
  return ScopeGuard<Release>(std::move(release));
}

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_SCOPEGUARD_H_
