// Programs started by tests. A Process runs one program with the test's
// environment, less the machine's proxy and trust-store settings, plus the
// changes it is given; it collects standard output and standard error, and
// kills the program if it still runs when the Process goes.
#ifndef WAYFERN_TESTS_SUPPORT_PROCESS_H_
#define WAYFERN_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wayfern::testing {

using namespace std::chrono_literals;

// A child process whose standard output and standard error are collected.
// Its environment is the test's own with `env` applied (an entry with a null
// value is removed).
class Process {
 public:
  struct Options {
    std::vector<std::string> args;  // args[0] is the program
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;
    std::optional<std::string> input = std::nullopt;  // standard input; /dev/null when unset
  };
  explicit Process(const Options& opts);
  ~Process();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or 128 + the signal number for a child ended by a
  // signal, or nullopt if it has not ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  // Standard error so far (all of it once Wait returned a status).
  std::string Stderr();
  // Waits until standard error holds `text`.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = 10s);
  // The same for standard output.
  std::string Stdout();
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = 10s);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int err_fd_ = -1, out_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string err_, out_;
};

// Runs a program to completion and returns (status, standard error).
std::pair<int, std::string> RunToEnd(const Process::Options& opts, std::chrono::milliseconds timeout = 10s);

}  // namespace wayfern::testing

#endif  // WAYFERN_TESTS_SUPPORT_PROCESS_H_
