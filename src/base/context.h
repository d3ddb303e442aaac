// Context: a cancellation and deadline token passed down every call chain.
//
// A context is done when it, or any ancestor, has been cancelled, or when the
// earliest deadline among it and its ancestors has passed. Cancellation is
// announced to registered wakers; a deadline is not announced by anyone, so
// whoever blocks on a context waits until its Deadline() as well (see WaitFor).
#ifndef WAYFERN_BASE_CONTEXT_H_
#define WAYFERN_BASE_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace wayfern {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static ContextPtr Background();
  // A child that is cancelled by Cancel() or with its parent.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that is also done at `deadline` (or at the parent's, if earlier).
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  bool Done() const { return !Err().ok(); }
  // No error while live; ErrCanceled() or ErrDeadlineExceeded() once done.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Cancels this context and every context derived from it, and releases its
  // hold on the parent. Safe to call more than once and from any thread.
  void Cancel();

  // Blocks until the context is done or `d` has passed, whichever comes
  // first; returns whether it is done. For pauses that a cancellation must cut
  // short.
  bool WaitFor(Clock::duration d) const;

  // Registers `fn` to run once, on the cancelling thread, when this context is
  // cancelled (itself or through an ancestor). Not called if the context is
  // already cancelled when registering: test Done() after registering. The
  // returned id removes it again.
  uint64_t AddWaker(std::function<void()> fn);
  void RemoveWaker(uint64_t id);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  Context() = default;
  static ContextPtr Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline);
  void CancelWith(const Error& err);

  ContextPtr parent_;
  uint64_t parent_waker_ = 0;  // set under mu_
  std::optional<Clock::time_point> deadline_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;  // set once, under mu_
  // Set once err_ is: Err() on a live context, which every request and every
  // pass of a transfer asks, reads this and takes no lock.
  std::atomic<bool> cancelled_{false};
  uint64_t next_waker_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> wakers_;
};

// "context canceled"
const Error& ErrCanceled();
// "context deadline exceeded"
const Error& ErrDeadlineExceeded();

}  // namespace wayfern

#endif  // WAYFERN_BASE_CONTEXT_H_
