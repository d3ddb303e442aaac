/*
 * Changes environment variables for a while: the constructor records each old value before it
 * writes the new one, and the destructor replays the records backwards through the same Apply.
 */
#include "support/env.h"

#include <cstdlib>

namespace wayfern::test {
namespace {

void Apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const Vars& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // The copy must come before Apply, since setenv and unsetenv can invalidate what getenv
    // returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  // With a name listed twice, saved_ holds its original value and then the first new one; going
  // backwards leaves the original in place.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
}

const std::vector<std::string>& NetworkEnvNames() {
  static const std::vector<std::string> kNames = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",    "http_proxy",
                                                 "NO_PROXY",    "no_proxy",    "ALL_PROXY",     "all_proxy",
                                                 "SSL_CERT_FILE", "SSL_CERT_DIR"};
  return kNames;
}

ScopedEnv::Vars WithoutNetworkEnv() {
  ScopedEnv::Vars vars;
  for (const std::string& name : NetworkEnvNames()) vars.emplace_back(name, std::nullopt);
  return vars;
}

}  // namespace wayfern::test
