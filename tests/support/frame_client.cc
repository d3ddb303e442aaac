/*
 * Sends and reads length-prefixed frames over a Unix socket. Client owns the descriptor that
 * Connect opened and writes through SendRaw; its ReadFrame hands over to the free function, which
 * reads header and body through a DeadlineStream. That stream polls before each read, so one
 * deadline covers the whole frame however many pieces it comes in.
 */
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
#include "ipc/stream.h"
#include "support/socket_io.h"

namespace wayfern::test {
namespace {

// Reads from a socket until a deadline: past it, a read fails.
class DeadlineStream : public ipc::FdStream {
 public:
  DeadlineStream(int fd, std::chrono::steady_clock::time_point until)
      : FdStream(fd), fd_(fd), until_(until) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      // Rounded up so that a last fraction of a millisecond still polls for 1 ms; rounding down
      // would give 0 and end the wait early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::New("timed out");
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Error::New("timed out");
      return FdStream::Read(buf, n);
    }
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point until_;
};

}  // namespace

std::optional<Client> Client::Connect(const std::string& path, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return Client(fd);
    // A socket whose connect failed is not used again: each attempt opens a new one. The deadline
    // is checked after the attempt, so even a zero timeout tries once.
    close(fd);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::SendRaw(std::string_view bytes) { return SendAll(fd_, bytes); }

std::string Frame(std::string_view body) {
  const auto header = ipc::EncodeFrameHeader(static_cast<uint32_t>(body.size()));
  std::string f(header.data(), header.size());
  f.append(body);
  return f;
}

bool Client::SendFrame(std::string_view body) { return SendRaw(Frame(body)); }

std::optional<std::string> Client::ReadFrame(std::chrono::milliseconds timeout) {
  // Qualified, because the bare name would find this member and not the free function.
  return test::ReadFrame(fd_, timeout);
}

std::optional<std::string> ReadFrame(int fd, std::chrono::milliseconds timeout) {
  DeadlineStream in(fd, std::chrono::steady_clock::now() + timeout);
  char h[ipc::kFrameHeaderSize];
  if (ipc::ReadFull(in, h, sizeof h)) return std::nullopt;
  const uint32_t n = ipc::DecodeFrameHeader(h);
  if (n > ipc::MaxFrameSize) return std::nullopt;
  std::string body(n, '\0');
  if (ipc::ReadFull(in, body.data(), n)) return std::nullopt;
  return body;
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char b;
  // Unread bytes make the result false, and one of them is consumed here, so read the expected
  // answers first.
  return read(fd_, &b, 1) == 0;
}

}  // namespace wayfern::test
