/*
 * Accepts loopback connections on one thread and runs each on a thread of its own with a copy of
 * the handler then in force. Handlers call back into ReadRequest, WaitStopped and WaitClosed,
 * which share `mu_`, the stop flag and the request count with the test's thread. Serve closes the
 * socket when the handler returns. The destructor sets the flag, shuts the sockets down, then
 * joins the acceptor before the connection threads.
 */
#include "support/raw_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace wayfern::test {
namespace {

// How long one read or write may wait for the peer.
constexpr int kStepTimeoutMs = 10'000;
// A request larger than this is not one the app sends.
constexpr size_t kMaxRequest = 4 << 20;

// True also when poll reports a hang-up or an error; the read that follows then tells what
// happened. A signal starts the full wait again.
bool WaitFor(int fd, short events) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, kStepTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// The value of the Content-Length header in `head`, or 0.
size_t ContentLength(std::string_view head) {
  // The name begins with the line break, so it matches at the start of a header line and not
  // inside a value.
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (head.size() - at >= kName.size() && strncasecmp(head.data() + at, kName.data(), kName.size()) == 0) {
      return std::strtoull(std::string(head.substr(at + kName.size(), 24)).c_str(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

RawBroker::RawBroker(Handler h) : handler_(std::move(h)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw broker: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the listening socket is ready for the loop to use.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawBroker::~RawBroker() {
  {
    // Under the lock the flag and the shutdowns are one step for AcceptLoop: a socket is either in
    // `open_` here or meets the flag there.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Wakes handlers blocked on their socket; each still closes its own.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  shutdown(listen_fd_, SHUT_RDWR);  // fails the pending accept
  // Joined first, since this thread appends to `conns_`.
  acceptor_.join();
  for (auto& t : conns_) t.join();
  close(listen_fd_);
}

std::string RawBroker::url(const std::string& prefix) const {
  return "http://127.0.0.1:" + std::to_string(port_) + prefix;
}

void RawBroker::Handle(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(h);
}

void RawBroker::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_.insert(fd);
    conns_.emplace_back([this, fd, h = handler_] { Serve(fd, h); });
  }
}

void RawBroker::Serve(int fd, Handler h) {
  if (h) h(*this, fd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Removed before the close, so the destructor cannot shut down a descriptor number that has
    // been reused.
    open_.erase(fd);
  }
  close(fd);
}

size_t RawBroker::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool RawBroker::WaitRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_ >= n; });
}

bool RawBroker::ReadRequest(int fd) {
  std::string data;
  size_t head_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      // With a head of 100 bytes and Content-Length 20, `want` is 120; without the header it is
      // 100.
      want = head_end + ContentLength(std::string_view(data).substr(0, head_end));
    }
    if (head_end != std::string::npos && data.size() >= want) break;
    if (data.size() > kMaxRequest || !WaitFor(fd, POLLIN)) return false;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_;
  }
  cv_.notify_all();
  return true;
}

void RawBroker::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return stopping_; });
}

bool RawBroker::WaitClosed(int fd) {
  // The destructor shuts the socket down, which ends the read.
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  // Both endings stop the read alike; the flag tells them apart.
  std::lock_guard<std::mutex> lock(mu_);
  return !stopping_;
}

void RawBroker::ResetOnClose(int fd) {
  // Linger on with zero seconds makes close send a reset and drop unsent data.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace wayfern::test
