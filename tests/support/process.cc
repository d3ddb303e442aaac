#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "support/env.h"
#include "support/socket_io.h"
#include "support/wait.h"

extern char** environ;

namespace wayfern::test {

using namespace std::chrono_literals;

Process::Process(const Options& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The tests' brokers are on loopback: a proxy or trust store from the
  // machine's environment must not come between. A test that wants one sets
  // it in opts.env.
  for (const std::string& name : NetworkEnvNames()) env.erase(name);
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // These arrays point into opts.args and envs, which must stay unchanged until execve. They are
  // built before the fork because a child forked from a threaded process should not allocate.
  std::vector<char*> argv, envp;
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Both streams go to the pipes the reader drains, or both to the file.
  int pipefd[2] = {-1, -1}, outfd[2] = {-1, -1};
  if (opts.output_file.empty()) {
    if (pipe2(pipefd, O_CLOEXEC) != 0 || pipe2(outfd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  } else {
    outfd[1] = open(opts.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outfd[1] < 0) throw std::runtime_error("cannot open " + opts.output_file);
    // One descriptor serves both streams, so they share a file offset and do not overwrite each
    // other. The read ends stay -1, which later means no reader.
    pipefd[1] = outfd[1];
  }
  // The input sits in an anonymous file, so no thread has to feed a pipe.
  int infd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (opts.input) {
    close(infd);
    infd = memfd_create("stdin", MFD_CLOEXEC);
    // Writing leaves the offset at the end; without the seek the child would find no input.
    if (infd < 0 ||
        write(infd, opts.input->data(), opts.input->size()) != static_cast<ssize_t>(opts.input->size()) ||
        lseek(infd, 0, SEEK_SET) != 0) {
      throw std::runtime_error("cannot prepare standard input");
    }
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The copies made by dup2 lack close-on-exec, so the child keeps 0, 1 and 2 while the
    // originals close at execve.
    dup2(pipefd[1], 2);
    dup2(outfd[1], 1);
    dup2(infd, 0);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    // The child starts with default signal handling and an empty mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // execve does not search PATH, so args[0] must be a path, and a relative one is resolved after
    // the chdir. It returns only on failure, which then shows as status 127.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the reader would never see end of stream. In the file
  // case both names are one descriptor, closed once.
  if (pipefd[1] != outfd[1]) close(pipefd[1]);
  close(outfd[1]);
  close(infd);
  err_fd_ = pipefd[0];
  out_fd_ = outfd[0];
  if (err_fd_ < 0) return;
  reader_ = std::thread([this] {
    pollfd fds[2] = {{err_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
    std::string* sinks[2] = {&err_, &out_};
    char buf[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fds[i].fd = -1;  // poll skips it from now on
          continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  });
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(10s);
  }
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) close(err_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

void Process::Signal(int sig) { kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the kept status.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Standard error is complete once the child's end is closed.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    // Checked after waitpid, so a zero timeout still looks once; StartServer relies on that.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::string Process::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

std::string Process::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

std::pair<int, std::string> RunToEnd(const Process::Options& opts, std::chrono::milliseconds timeout) {
  Process p(opts);
  std::optional<int> st = p.Wait(timeout);
  // A status of -1 means the timeout passed; the text is then what has arrived so far, and p's
  // destructor kills the child.
  return {st.value_or(-1), p.Stderr()};
}

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

size_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  // The bind asked for port 0, so the system chose one, and this reads it back. Once closed, the
  // port can be taken by others, hence the retries in StartServer.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {

bool Accepting(int port) {
  int fd = ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

}  // namespace

std::unique_ptr<Process> StartServer(const std::function<std::vector<std::string>(int port)>& make,
                                     const std::string& log, int* port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = FreePort();
    auto child = std::make_unique<Process>(Process::Options{.args = make(*port), .output_file = log});
    auto exited = [&] { return child->Wait(0ms).has_value(); };
    // If another process took the port, it may accept the connection while the child has exited,
    // so the child must also be still alive. A child not returned is destroyed at the end of the
    // round, which kills it if it runs.
    if (WaitUntil([&] { return Accepting(*port) || exited(); }) && !exited()) return child;
  }
  return nullptr;
}

}  // namespace wayfern::test
