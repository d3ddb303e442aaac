// The daemon's side of the app's socket: frames (a 4-byte big-endian body
// length, then the body) sent and read over a Unix socket. Reads and writes
// wait at most their timeout, so a silent peer fails the test instead of
// hanging it.
#ifndef WAYFERN_TESTS_SUPPORT_FRAME_CLIENT_H_
#define WAYFERN_TESTS_SUPPORT_FRAME_CLIENT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wayfern::test {

// The daemon's end of a connection.
class Client {
 public:
  // Connects, retrying until the socket accepts or `timeout` passes.
  static std::optional<Client> Connect(const std::string& path,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Client();
  int fd() const { return fd_; }
  bool SendRaw(std::string_view bytes);
  bool SendFrame(std::string_view body);
  // The next answer's body, or nullopt when the connection closed first (or
  // nothing came within `timeout`).
  std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends one request and reads its answer.
  std::optional<std::string> Call(std::string_view body) {
    if (!SendFrame(body)) return std::nullopt;
    return ReadFrame();
  }
  // True when the peer has closed (end of stream) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_;
};

// `body` with its length header before it.
std::string Frame(std::string_view body);

// The next frame's body on `fd`, or nullopt when the connection closed first,
// nothing came within `timeout`, or the header announced more than
// MaxFrameSize bytes (refused before any room is made for them).
std::optional<std::string> ReadFrame(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_FRAME_CLIENT_H_
