// The deadline the app gives each forwarded call, written once, and the waits
// around a call that must outlast it: while they do, what a caller sees when
// a broker is slow is the app's own answer (an error naming the deadline),
// not a caller that gave up first nor a broker exchange cut short under it.
#ifndef WAYFERN_APP_DEADLINE_H_
#define WAYFERN_APP_DEADLINE_H_

#include <chrono>

namespace wayfern::app {

// Every cloud method's time-out, from reading its request to the broker's
// answer, unless the caller's own deadline comes first.
inline constexpr std::chrono::seconds kForwardDeadline{60};

// wayfern-call's default wait for an answer: the deadline and a margin for
// the answer's way back.
inline constexpr std::chrono::seconds kCallerWait = kForwardDeadline + std::chrono::seconds(15);

// The local broker's limit on one exchange with the broker it records.
inline constexpr std::chrono::seconds kUpstreamLimit = 2 * kForwardDeadline;

static_assert(kCallerWait > kForwardDeadline, "a caller must wait for the app's own time-out");
static_assert(kUpstreamLimit > kCallerWait, "a recorded exchange must outlast every wait on it");

}  // namespace wayfern::app

#endif  // WAYFERN_APP_DEADLINE_H_
