/*
 * Runs the built tools for tests and collects what they print. RunCall goes through Process and
 * its pipes, while RunOnTerminal forks by itself because the program must see a terminal. A
 * DevBroker is usable once constructed: its constructor waits for the first line of output and
 * takes the URL and port from it.
 */
#include "support/tool_programs.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

Ran RunOnTerminal(std::vector<std::string> args, const std::string& until) {
  // execv wants a null-terminated array of mutable strings. The pointers lead into `args`, this
  // function's own copy, which must not change before the fork.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  termios raw{};
  cfmakeraw(&raw);  // what the program writes, byte for byte: no \n -> \r\n
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, &raw, nullptr);
  if (pid < 0) return {-1, "", "forkpty failed"};
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string out;
  bool signalled = false;
  char buf[4096];
  for (;;) {  // until EIO: the program and its terminal are gone
    pollfd p{terminal, POLLIN, 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      // SIGKILL cannot be caught, so the waitpid below does not wait on a program that ignores
      // signals; the status then comes out as -1.
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(terminal, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Searches all the output so far, since the text may arrive split over two reads. `signalled`
    // keeps the signal to one.
    if (!until.empty() && !signalled && out.find(until) != std::string::npos) {
      kill(pid, SIGTERM);
      signalled = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  // A program that SIGTERM kills gives -1; one that handles it gives its own exit status. 127 also
  // stands for a failed execv.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, ""};
}

std::ostream& operator<<(std::ostream& os, const Ran& r) {
  return os << "status " << r.status << ", out " << r.out << ", err " << r.err;
}

DevBroker::DevBroker(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
  args.insert(args.begin(), DevbrokerPath());
  proc_ = std::make_unique<Process>(Process::Options{args, std::move(env)});
  if (!proc_->WaitForStdout("\n")) throw std::runtime_error("no address from the broker: " + proc_->Stderr());
  std::smatch m;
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
