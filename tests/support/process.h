// Programs started by tests. A Process runs one program with the test's
// environment, less the machine's proxy and trust-store settings, plus the
// changes it is given; it collects standard output and standard error (or
// sends both to a file), and kills the program if it still runs when the
// Process goes. StartServer brings up a program that serves on a TCP port.
#ifndef WAYFERN_TESTS_SUPPORT_PROCESS_H_
#define WAYFERN_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wayfern::test {

class Process {
 public:
  struct Options {
    std::vector<std::string> args = {};  // args[0] is the program
    // Applied to the test's environment; an entry with a null value is removed.
    std::map<std::string, std::optional<std::string>> env = {};
    std::string cwd = "";
    std::optional<std::string> input = std::nullopt;  // standard input; /dev/null when unset
    // When set, standard output and standard error both go to this file
    // (created or emptied) and are not collected.
    std::string output_file = "";
  };
  explicit Process(const Options& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or 128 + the signal number for a child ended by a
  // signal, or nullopt if it has not ended within `timeout` (0 only looks).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Standard error so far (all of it once Wait returned a status).
  std::string Stderr();
  // Waits until standard error holds `text`.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same for standard output.
  std::string Stdout();
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int err_fd_ = -1, out_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string err_, out_;
};

// Runs a program to completion and returns (status, standard error).
std::pair<int, std::string> RunToEnd(const Process::Options& opts,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The full path of an installed program, or empty when there is none.
std::string FindProgram(const std::string& name);

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM"), or 0.
size_t StatusBytes(pid_t pid, const std::string& field);

// A TCP port on 127.0.0.1 that was free a moment ago: nothing listens there
// unless another program has taken it since.
int FreePort();

// Starts the program `make` gives for a free port, its output in `log`, and
// waits until it accepts connections on 127.0.0.1; tries another port if it
// loses a race for one. The port is left in `*port`; nullptr when the program
// never got to serve.
std::unique_ptr<Process> StartServer(const std::function<std::vector<std::string>(int port)>& make,
                                     const std::string& log, int* port);

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_PROCESS_H_
