#include "support/frame_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "ipc/frame.h"

namespace wayfern::testing {

std::optional<Client> Client::Connect(const std::string& path, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return Client(fd);
    close(fd);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::SendRaw(std::string_view bytes) { return SendAll(fd_, bytes); }

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Frame(std::string_view body) {
  const auto header = ipc::EncodeFrameHeader(static_cast<uint32_t>(body.size()));
  std::string f(header.data(), header.size());
  f.append(body);
  return f;
}

bool Client::SendFrame(std::string_view body) { return SendRaw(Frame(body)); }

namespace {

// Reads exactly n bytes before the deadline.
bool ReadExact(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point until) {
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = read(fd, buf + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

std::optional<std::string> Client::ReadFrame(std::chrono::milliseconds timeout) {
  return testing::ReadFrame(fd_, timeout);
}

std::optional<std::string> ReadFrame(int fd, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  char h[ipc::kFrameHeaderSize];
  if (!ReadExact(fd, h, sizeof h, until)) return std::nullopt;
  uint32_t n = ipc::DecodeFrameHeader(h);
  std::string body(n, '\0');
  if (!ReadExact(fd, body.data(), n, until)) return std::nullopt;
  return body;
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char b;
  return read(fd_, &b, 1) == 0;
}

}  // namespace wayfern::testing
