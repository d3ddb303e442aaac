/*
 * Turns a tool's argument vector into options and positionals. ParseArgs makes one pass from left
 * to right, checks each option against the caller's specs and stops at the first error. The
 * lookups then scan the recorded options in order, so repeated options stay visible to them.
 */
#include "common/args.h"

#include <algorithm>

namespace wayfern::tools {

bool ParsedArgs::Has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
}

std::string ParsedArgs::Last(std::string_view name, std::string fallback) const {
  // Walks backwards so that a repeated option's latest value wins: --timeout 5 --timeout 9 gives
  // 9.
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return fallback;
}

std::vector<std::string> ParsedArgs::All(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : options) {
    if (n == name) values.push_back(v);
  }
  return values;
}

Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args, std::initializer_list<OptionSpec> specs) {
  ParsedArgs out;
  bool options_ended = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      out.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string name, value;
    bool inline_value = false;
    if (arg == "-h") {
      name = "help";
    } else if (arg == "-v") {
      name = "verbose";
    } else if (arg.starts_with("--")) {
      size_t eq = arg.find('=');
      // For --name=value, eq is 6 and the count 4, which yields name; later equals signs stay in
      // the value.
      name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        inline_value = true;
      }
    } else {
      return Error::New("unknown option " + arg);
    }
    auto known = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
    if (known == specs.end()) return Error::New("unknown option --" + name);
    if (known->takes_value && !inline_value) {
      if (i + 1 >= args.size()) return Error::New("option --" + name + " needs a value");
      // The next argument is taken whatever it looks like, even one starting with a dash, and ++i
      // keeps the loop from reading it again.
      value = args[++i];
    } else if (!known->takes_value && inline_value) {
      return Error::New("option --" + name + " takes no value");
    }
    out.options.emplace_back(name, value);
  }
  return out;
}

}  // namespace wayfern::tools
