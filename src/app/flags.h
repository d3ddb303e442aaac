// The command line of wayfern-app: six string flags, written with one or two
// dashes, each taking its value after "=" or as the next argument.
#ifndef WAYFERN_APP_FLAGS_H_
#define WAYFERN_APP_FLAGS_H_

#include <optional>
#include <string>
#include <vector>

namespace wayfern::app {

struct Flags {
  std::string socket;        // --socket: the Unix socket to listen on
  std::string manifestPath;  // --manifest: its directory is the app directory
  std::string identity;      // --identity: the identity file
  // --addr, --db and --cap-state are parsed and their values dropped.
};

// The outcome of parsing: either flags to run with, or an exit status (0 for a
// help request, 2 for an error) after `output` has been written to standard
// error. Parser output carries no date prefix.
struct ParseResult {
  Flags flags;
  std::optional<int> exit_status;
  std::string output;
};

// Parses `args` (args[0] is the program's invocation name). Parsing stops at
// "--" (consumed), at a lone "-", or at the first argument not starting with
// "-"; the rest is ignored.
ParseResult ParseFlags(const std::vector<std::string>& args);

}  // namespace wayfern::app

#endif  // WAYFERN_APP_FLAGS_H_
