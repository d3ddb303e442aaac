// Command lines of the tools: "--name value" or "--name=value" options, and
// positional arguments. Options may come anywhere; "--" ends them, and a lone
// "-" is a positional argument (standard input, by convention).
#ifndef WAYFERN_TOOLS_COMMON_ARGS_H_
#define WAYFERN_TOOLS_COMMON_ARGS_H_

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wayfern::tools {

// The version every tool prints for --version: the project's.
inline constexpr char kVersion[] = WAYFERN_VERSION;

struct OptionSpec {
  std::string name;  // without dashes; "-h" is taken as "help", "-v" as "verbose"
  bool takes_value;
};

struct ParsedArgs {
  // Options in command-line order; a switch holds an empty value.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positionals;

  bool Has(std::string_view name) const;
  // The last value given for `name`, or `fallback`.
  std::string Last(std::string_view name, std::string fallback = "") const;
  // Every value given for `name`, in order.
  std::vector<std::string> All(std::string_view name) const;
};

// Parses args[1..]. Errors: "unknown option --x", "option --x needs a value",
// "option --x takes no value".
Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args, std::initializer_list<OptionSpec> specs);

}  // namespace wayfern::tools

#endif  // WAYFERN_TOOLS_COMMON_ARGS_H_
