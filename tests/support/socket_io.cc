#include "support/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace wayfern::test {

bool SendAll(int fd, std::string_view bytes, std::chrono::milliseconds step) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(step.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // A blocking send: once there is room, it returns when all is written
    // or the peer is gone, however slowly the peer reads.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace wayfern::test
