#include "support/socket_io.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace wayfern::test {

bool SendAll(int fd, std::string_view bytes, std::chrono::milliseconds step) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    // `step` bounds one wait, not the whole transfer: after a partial write or a signal the next
    // wait has the full time again.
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

int ConnectLoopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string SendRaw(int port, std::string_view request) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
  close(fd);
  return in;
}

std::set<std::string> ClientSocketNames(int port, TcpState state) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  char want[3];
  std::snprintf(want, sizeof want, "%02X", static_cast<int>(state));
  std::set<std::string> names;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, rem, st;
    f >> slot >> local >> rem >> st;
    if (rem == remote && st == want) names.insert(local);
  }
  return names;
}

int ClientSocketsTo(int port, TcpState state) { return static_cast<int>(ClientSocketNames(port, state).size()); }

}  // namespace wayfern::test
