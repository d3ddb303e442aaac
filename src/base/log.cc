#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace wayfern {
namespace {

std::mutex& LogMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: threads may log at exit
  return *mu;
}

}  // namespace

void Log(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  if (line.back() != '\n') line.push_back('\n');

  std::lock_guard<std::mutex> lock(LogMutex());
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere to report a failing log
    off += static_cast<size_t>(w);
  }
}

}  // namespace wayfern
