/*
 * Runs the call tool to its end and keeps a broker running for a test. The DevBroker constructor
 * returns once the broker's first output line has given its address, so url() and port() are valid
 * from then on.
 */
#include "support/tool_programs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <stdexcept>


namespace wayfern::test {

const std::string& CallPath() {
  static const std::string kPath = WAYFERN_CALL_PATH;
  return kPath;
}

const std::string& DevbrokerPath() {
  static const std::string kPath = WAYFERN_DEVBROKER_PATH;
  return kPath;
}

Ran RunCall(std::vector<std::string> args, std::optional<std::string> input) {
  args.insert(args.begin(), CallPath());
  Process p({args, {{"WAYFERN_SOCKET", std::nullopt}}, "", std::move(input)});
  std::optional<int> status = p.Wait(std::chrono::seconds(20));
  return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

std::ostream& operator<<(std::ostream& os, const Ran& r) {
  return os << "status " << r.status << ", out " << r.out << ", err " << r.err;
}

DevBroker::DevBroker(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
  args.insert(args.begin(), DevbrokerPath());
  proc_ = std::make_unique<Process>(Process::Options{args, std::move(env)});
  // The line break shows that the first line is complete before it is parsed.
  if (!proc_->WaitForStdout("\n")) throw std::runtime_error("no address from the broker: " + proc_->Stderr());
  std::smatch m;
  // The match results point into this string, so it must outlive their use below.
  std::string out = proc_->Stdout();
  if (!std::regex_search(out, m, std::regex("^listening on (https?://127\\.0\\.0\\.1:([0-9]+))\n"))) {
    throw std::runtime_error("unexpected first line: " + out);
  }
  url_ = m[1];
  port_ = std::stoi(m[2]);
}

void DevBroker::Stop() {
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->Wait(), 0) << proc_->Stderr();
}

}  // namespace wayfern::test
