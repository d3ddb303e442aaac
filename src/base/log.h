// The line logger: one line per event on standard error, prefixed with the
// local date and time ("2026/12/15 23:54:22 "), never interleaved with another
// thread's line.
#ifndef WAYFERN_BASE_LOG_H_
#define WAYFERN_BASE_LOG_H_

#include <string_view>

namespace wayfern {

// Writes `message` as one line. A message that already ends in a line feed
// gets no second one.
void Log(std::string_view message);

}  // namespace wayfern

#endif  // WAYFERN_BASE_LOG_H_
