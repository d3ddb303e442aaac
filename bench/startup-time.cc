// startup-time: how long a server takes from exec to accepting connections
// on its Unix socket.
//
//   startup-time --socket PATH [--runs N] -- PROGRAM ARGS...
//
// Each run removes PATH, forks, execs the program, and tries to connect to
// PATH every 50 microseconds until a connection is accepted; the time from
// just before the fork to that connection is the run's figure. The server
// is then sent SIGTERM and reaped. A run that takes longer than 10 s fails
// the whole measurement. Prints:
//
//   runs=20 median_ms=12.345 min_ms=11.000 max_ms=20.000
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool TryConnect(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int runs = 20;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--socket" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else {
      i = argc;
    }
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (i >= argc || path.empty() || runs < 1 || path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "usage: %s --socket PATH [--runs N] -- PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  char** command = argv + i;

  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    unlink(path.c_str());
    Clock::time_point begin = Clock::now();
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid == 0) {
      execvp(command[0], command);
      perror(command[0]);
      _exit(127);
    }
    bool up = false;
    while (!(up = TryConnect(addr))) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      if (Clock::now() - begin > std::chrono::seconds(10)) break;
      usleep(50);
    }
    double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!up) {
      fprintf(stderr, "run %d: %s never accepted on %s\n", run, command[0], path.c_str());
      return 1;
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  printf("runs=%zu median_ms=%.3f min_ms=%.3f max_ms=%.3f\n", ms.size(), median, ms.front(), ms.back());
  return 0;
}
