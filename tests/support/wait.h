// Waiting for a condition that no event announces: WaitUntil polls it every
// few milliseconds and gives up after a limit, so a test that waits in vain
// fails instead of hanging.
#ifndef WAYFERN_TESTS_SUPPORT_WAIT_H_
#define WAYFERN_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <functional>
#include <thread>

namespace wayfern::testing {

using namespace std::chrono_literals;

// True as soon as `ready` holds; false once `limit` has passed without.
inline bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace wayfern::testing

#endif  // WAYFERN_TESTS_SUPPORT_WAIT_H_
