// Helpers for process tests: a temporary folder, a child process with its
// standard error captured, and the daemon's side of the socket protocol.
#ifndef WAYFERN_TESTS_HARNESS_H_
#define WAYFERN_TESTS_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wayfern::testing {

using namespace std::chrono_literals;

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void WriteFileOrDie(const std::string& path, std::string_view content);
std::string ReadFileOrEmpty(const std::string& path);
bool Exists(const std::string& path);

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

// The daemon's end of a connection.
class Client {
 public:
  // Connects, retrying until the socket accepts or `timeout` passes.
  static std::optional<Client> Connect(const std::string& path, std::chrono::milliseconds timeout = 10s);
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Client();
  int fd() const { return fd_; }
  bool SendRaw(std::string_view bytes);
  bool SendFrame(std::string_view body);
  // The next answer's body, or nullopt when the connection closed first (or
  // nothing came within `timeout`).
  std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout = 10s);
  // Sends one request and reads its answer.
  std::optional<std::string> Call(std::string_view body) {
    if (!SendFrame(body)) return std::nullopt;
    return ReadFrame();
  }
  // True when the peer has closed (end of stream) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_;
};

std::string Frame(std::string_view body);

// Writes all of `bytes`; false if the connection fails first.
bool SendAll(int fd, std::string_view bytes);

// The next frame's body on `fd`, or nullopt when the connection closed first
// (or nothing came within `timeout`).
std::optional<std::string> ReadFrame(int fd, std::chrono::milliseconds timeout = 10s);

}  // namespace wayfern::testing

#endif  // WAYFERN_TESTS_HARNESS_H_
