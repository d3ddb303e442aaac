// Duration literals such as "60s" and "1h2m3.5s".
#ifndef WAYFERN_BASE_DURATION_H_
#define WAYFERN_BASE_DURATION_H_

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace wayfern {

// Parses a duration literal: an optional sign and one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m,
// h), as in "1h2m3.5s"; a bare "0" needs no unit. Fails on anything else and
// on a value beyond the range of int64 nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace wayfern

#endif  // WAYFERN_BASE_DURATION_H_
