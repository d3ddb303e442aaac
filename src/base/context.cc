/*
 * Links contexts into a tree: a child owns its parent, while the parent reaches the child only
 * through a waker holding a weak pointer, so neither keeps the other alive in a cycle. Cancelling
 * records the error under the lock, then notifies waiters and runs the wakers outside it, which
 * carries the cancellation down. Deadlines are copied to the child when it is made and compared
 * with the clock on demand.
 */
#include "base/context.h"

#include <algorithm>

namespace wayfern {

const Error& ErrCanceled() {
  static const Error* const kErr = new Error(Error::New("context canceled"));
  return *kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error* const kErr = new Error(Error::New("context deadline exceeded"));
  return *kErr;
}

ContextPtr Context::Background() {
  static const ContextPtr* const kBackground = new ContextPtr(new Context());
  return *kBackground;
}

ContextPtr Context::Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr c(new Context());
  c->parent_ = parent;
  c->deadline_ = parent->deadline_;
  // A child can only shorten the time: under a parent due in 10 seconds, a request for 60 keeps
  // the 10.
  if (deadline && (!c->deadline_ || *deadline < *c->deadline_)) c->deadline_ = deadline;
  std::weak_ptr<Context> weak = c;
  // The raw parent pointer is good whenever the lock succeeds, because the child's parent_ owns
  // it.
  const uint64_t waker = parent->AddWaker([weak, parent = parent.get()] {
    if (ContextPtr child = weak.lock()) child->CancelWith(parent->Err());
  });
  {
    // The waker may already be running on a cancelling thread, which reads
    // this under the same lock.
    std::lock_guard<std::mutex> lock(c->mu_);
    c->parent_waker_ = waker;
  }
  // The parent may have been cancelled before the waker was in place.
  if (Error perr = parent->Err(); perr && !perr.Is(ErrDeadlineExceeded())) c->CancelWith(perr);
  return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return Derive(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return Derive(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (parent_) parent_->RemoveWaker(parent_waker_);
}

Error Context::Err() const {
  if (cancelled_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return Error();
}

void Context::Cancel() { CancelWith(ErrCanceled()); }

void Context::CancelWith(const Error& err) {
  std::vector<std::pair<uint64_t, std::function<void()>>> wakers;
  uint64_t parent_waker = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return;
    err_ = err ? err : ErrCanceled();
    cancelled_.store(true, std::memory_order_release);
    // Taking the list out makes each waker run once and without mu_. A child's waker calls back
    // into this context's Err() and RemoveWaker, which lock mu_ and would deadlock.
    wakers.swap(wakers_);
    parent_waker = parent_waker_;
  }
  cv_.notify_all();
  for (auto& w : wakers) w.second();
  // Zero when the parent's waker ran before Derive noted it: the parent,
  // being cancelled, has let go of it already.
  if (parent_) parent_->RemoveWaker(parent_waker);
}

bool Context::WaitFor(Clock::duration d) const {
  Clock::time_point until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::unique_lock<std::mutex> lock(mu_);
  if (cv_.wait_until(lock, until, [this] { return !err_.ok(); })) return true;
  // Done() may lock mu_ itself through Err(), so it must be free here.
  lock.unlock();
  return Done();  // the deadline, which nobody announces
}

uint64_t Context::AddWaker(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // Real ids start at 1, so 0 means not registered and RemoveWaker ignores it.
  if (err_) return 0;
  uint64_t id = next_waker_++;
  wakers_.emplace_back(id, std::move(fn));
  return id;
}

void Context::RemoveWaker(uint64_t id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  // Once CancelWith has taken the list the id is not found, and its callback may still run after
  // this returns.
  auto it = std::find_if(wakers_.begin(), wakers_.end(), [id](const auto& w) { return w.first == id; });
  if (it != wakers_.end()) {
    dropped = std::move(it->second);
    wakers_.erase(it);
  }
}

}  // namespace wayfern
