// Environment variables for tests that change them. A ScopedEnv sets or
// removes some and puts the old values back when it goes, in reverse order,
// so nested ones unwind cleanly and nothing leaks into the next test. The
// environment belongs to the whole process: change it only while no other
// thread of the test reads it.
#ifndef WAYFERN_TESTS_SUPPORT_ENV_H_
#define WAYFERN_TESTS_SUPPORT_ENV_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wayfern::test {

class ScopedEnv {
 public:
  // Names with their values; nullopt removes the variable.
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

  explicit ScopedEnv(const Vars& vars);
  // One variable.
  ScopedEnv(const std::string& name, std::optional<std::string> value)
      : ScopedEnv(Vars{{name, std::move(value)}}) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Vars saved_;
};

// The variables through which the machine's proxy and trust-store settings
// reach libcurl. The tests' brokers listen on loopback, so these are cleared
// for every program a Process starts and, by WithoutNetworkEnv, for a client
// made in the test itself; a test that wants one sets it.
const std::vector<std::string>& NetworkEnvNames();
ScopedEnv::Vars WithoutNetworkEnv();

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_ENV_H_
