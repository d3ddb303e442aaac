// wayfern-call and wayfern-devbroker as the tests run them: the call tool run
// to its end, and a local broker started on a free port (callers that sign
// requests to it: caller.h).
#ifndef WAYFERN_TESTS_SUPPORT_TOOL_PROGRAMS_H_
#define WAYFERN_TESTS_SUPPORT_TOOL_PROGRAMS_H_

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"

namespace wayfern::test {

// The tools as the build made them.
const std::string& CallPath();
const std::string& DevbrokerPath();

// How a program run to its end went.
struct Ran {
  int status;  // -1 when it did not end within the limit
  std::string out, err;
  bool operator==(const Ran&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Ran& r);

// Runs wayfern-call with `args` (and `input` on standard input), without
// WAYFERN_SOCKET from the test's environment, for at most 20 s.
Ran RunCall(std::vector<std::string> args, std::optional<std::string> input = std::nullopt);

// Runs `args` (args[0] the program) with standard output and error on a
// pseudo-terminal, as a person runs it, and returns what the terminal
// received (in `out`). With `until`, the program gets SIGTERM once that text
// has come (a server that would go on). At most 20 s.
Ran RunOnTerminal(std::vector<std::string> args, const std::string& until = "");

// A running wayfern-devbroker with `args` (and `env` applied to the test's
// environment), the base URL it printed and its port.
class DevBroker {
 public:
  explicit DevBroker(std::vector<std::string> args = {},
                     std::map<std::string, std::optional<std::string>> env = {});
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  Process& proc() { return *proc_; }
  // Ends it with SIGTERM; a test failure unless it exits with status 0.
  void Stop();

 private:
  std::unique_ptr<Process> proc_;
  std::string url_;
  int port_ = 0;
};

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_TOOL_PROGRAMS_H_
