#include "ipc/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace wayfern::ipc {

Result<size_t> FdStream::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return SystemError("read", errno);
  }
}

Error FdStream::Write(const char* buf, size_t n) {
  size_t done = 0;
  bool socket = true;
  while (done < n) {
    // send() with MSG_NOSIGNAL on sockets; write() where that is not a socket.
    ssize_t w = socket ? send(fd_, buf + done, n - done, MSG_NOSIGNAL) : write(fd_, buf + done, n - done);
    if (w < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    done += static_cast<size_t>(w);
  }
  return Error();
}

}  // namespace wayfern::ipc
