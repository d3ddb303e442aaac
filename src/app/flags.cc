#include "app/flags.h"

#include <array>

namespace wayfern::app {
namespace {

struct FlagDef {
  const char* name;
  const char* usage;
  std::string Flags::*dest;  // null: accepted and ignored
};

// In alphabetical order, as the usage text lists them.
constexpr std::array<FlagDef, 6> kFlags = {{
    {"addr", "daemon address (unused by this app)", nullptr},
    {"cap-state", "spend-cap state path (unused by this app)", nullptr},
    {"db", "per-app sqlite path (unused: this app is stateless)", nullptr},
    {"identity", "per-app ed25519 identity path (used to sign managed-broker requests)", &Flags::identity},
    {"manifest", "path to the pinned manifest.json (its dir is the app root)", &Flags::manifestPath},
    {"socket", "unix socket path to listen on (provided by the orvel daemon)", &Flags::socket},
}};

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    out += " string\n    \t";
    out += f.usage;
    out += "\n";
  }
  return out;
}

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args) {
  ParseResult r;
  const std::string program = args.empty() ? "wayfern-app" : args[0];
  auto fail = [&](std::string message) {
    r.output = message + "\n" + Usage(program);
    r.exit_status = 2;
    return r;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        r.output = Usage(program);
        r.exit_status = 0;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (def->dest != nullptr) r.flags.*(def->dest) = *value;
  }
  return r;
}

}  // namespace wayfern::app
