// The lines the app logs, each event's text written here once. A line is
// the event's text before its detail, the detail, and the text after it;
// Log (base/log.h) puts the date and time in front. The tests build the lines
// they expect from these same events and match whole lines against them.
#ifndef WAYFERN_APP_EVENTS_H_
#define WAYFERN_APP_EVENTS_H_

#include <optional>
#include <string>
#include <string_view>

namespace wayfern::app {

struct LogEvent {
  std::string_view before;
  std::string_view after = {};

  // The message of this event with `detail`, as Log is given it.
  std::string Text(std::string_view detail) const;
  // The detail, when `message` is exactly this event's text around one.
  std::optional<std::string_view> Match(std::string_view message) const;
  // Logs this event with `detail`, its control characters escaped
  // (EscapeControls): whatever a path or an error's text holds, the line is
  // one line and steers no terminal.
  void Log(std::string_view detail) const;
};

// The socket is bound and listening; the detail is its path.
inline constexpr LogEvent kListening{"wayfern-app: listening on "};
// A connection ended with an error; the detail is the error's text.
inline constexpr LogEvent kConnClosed{"wayfern-app: conn closed with error: "};
// Accepting a connection failed and is retried; the detail is the reason.
inline constexpr LogEvent kAcceptRetry{"wayfern-app: accept: ", "; retrying"};
// Start-up or serving failed and the process ends with status 1; the detail
// is what failed.
inline constexpr LogEvent kFailed{"wayfern-app: "};

}  // namespace wayfern::app

#endif  // WAYFERN_APP_EVENTS_H_
