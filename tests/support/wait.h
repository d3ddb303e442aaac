// Waiting in tests. WaitUntil is for a condition that no event announces: it
// polls every few milliseconds and gives up after a limit, so a test that
// waits in vain fails instead of hanging. Event is a one-shot signal between
// threads, for a condition the test itself announces.
#ifndef WAYFERN_TESTS_SUPPORT_WAIT_H_
#define WAYFERN_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace wayfern::test {

// True as soon as `ready` holds; false once `limit` has passed without.
inline bool WaitUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class Event {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // True once notified; false if `limit` passes first.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_WAIT_H_
