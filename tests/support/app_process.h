// The wayfern-app program as the daemon starts it, for the tests that drive
// it. AppProcess is a Process (process.h) made from the usual command line:
// a socket, an identity, a manifest and a broker URL in a test's folder. It
// waits for the app to listen, stops it as the daemon does and expects a
// clean exit, and picks the connection errors out of its log.
#ifndef WAYFERN_TESTS_SUPPORT_APP_PROCESS_H_
#define WAYFERN_TESTS_SUPPORT_APP_PROCESS_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "support/process.h"

namespace wayfern::test {

// The events a serving app logs (app/events.h): the one list the tests allow
// log lines from.
inline constexpr const app::LogEvent* kServingEvents[] = {&app::kListening, &app::kConnClosed, &app::kAcceptRetry};

// One line of the app's log, its date and time taken off: the event of
// kServingEvents it is exactly, with its detail, or no event for a line that
// is none of them (or has no date and time).
struct AppLogLine {
  const app::LogEvent* event = nullptr;
  std::string detail = "";
  std::string line = "";  // the whole line, as logged
};
std::vector<AppLogLine> ParseAppLog(const std::string& log);
// The details of the lines of `log` that are `event`, in order. A test that
// speaks of some events reads them so, and lets the others be.
std::vector<std::string> DetailsOf(const std::vector<AppLogLine>& log, const app::LogEvent& event);
// The lines of `log` that are none of kServingEvents, each followed by "\n":
// empty when the app logged nothing but its serving events.
std::string UnknownLines(const std::vector<AppLogLine>& log);
// A serving app's log holds only its serving events, starts with the one line
// that it listens on `socket`, and tells of no failed accept (each checked
// with EXPECT). Returns the details of the connection errors, in order.
std::vector<std::string> ServedConnectionErrors(const std::vector<AppLogLine>& log,
                                                const std::string& socket);

// The app as the build made it.
const std::string& AppPath();

class AppProcess : public Process {
 public:
  struct Options {
    std::string dir;                     // the working directory, and where the files below go by default
    std::string socket = "";             // --socket; DIR/app.sock when empty
    std::string identity = "";           // --identity; DIR/identity.json when empty
    std::string manifest = "";           // --manifest; left out when empty
    std::string backend_url = "";        // WAYFERN_BACKEND_URL; unset when empty
    std::vector<std::string> args = {};  // more arguments, after those above
    // More changes to the environment; an entry with a null value is removed.
    std::map<std::string, std::optional<std::string>> env = {};
    // When set, /bin/sh runs this first (a limit, a mask), then the app.
    std::string shell = "";
  };

  // The app's command line, environment and folder for `o`, for a test that
  // runs it to the end (RunToEnd). APP and WAYFERN_BACKEND_URL never come
  // from the test's own environment.
  static Process::Options Command(const Options& o);
  // The app with exactly `args` (none of the usual ones), run in `dir`.
  static Process::Options Bare(const std::string& dir, std::vector<std::string> args);

  explicit AppProcess(const Options& o);

  const std::string& socket() const { return socket_; }
  // True once the app has logged that it listens.
  bool WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends SIGTERM, as the daemon stops the app: it must end with status 0
  // within `timeout` and leave no socket behind.
  void ExpectCleanStop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The log lines of connections that ended with an error, except those that
  // were between two requests when SIGTERM came and ended with it.
  std::string ConnectionErrors();
  // The log so far, line by line.
  std::vector<AppLogLine> LogLines() { return ParseAppLog(Stderr()); }

 private:
  std::string socket_;
};

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_APP_PROCESS_H_
