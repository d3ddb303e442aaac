// A broker that misbehaves on purpose: a TCP listener on 127.0.0.1 that hands
// every accepted connection to the test's handler, on a thread of its own,
// with nothing of HTTP done for it, for answers no HTTP server would give
// (none at all, a body that stalls or never ends, a reset); handlers write
// with SendAll (socket_io.h). Every wait in
// here ends by a timeout or when the broker goes, and the destructor wakes
// and joins every thread it started.
#ifndef WAYFERN_TESTS_SUPPORT_RAW_BROKER_H_
#define WAYFERN_TESTS_SUPPORT_RAW_BROKER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wayfern::test {

class RawBroker {
 public:
  // Runs with the accepted socket, which is closed once it returns.
  using Handler = std::function<void(RawBroker& broker, int fd)>;

  // `h` is the handler from the start; without one, see Handle.
  explicit RawBroker(Handler h = nullptr);
  ~RawBroker();
  RawBroker(const RawBroker&) = delete;
  RawBroker& operator=(const RawBroker&) = delete;

  std::string url(const std::string& prefix = "") const;
  // The handler for connections accepted from now on; by default they are
  // closed at once.
  void Handle(Handler h);

  // The requests ReadRequest has read so far, and a wait until there are `n`.
  size_t requests();
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // For handlers. Reads one request head and the body its Content-Length
  // announces, and counts it; false when the peer closed or stalled first.
  bool ReadRequest(int fd);
  // Blocks until the broker is being destroyed, or `timeout` passes.
  void WaitStopped(std::chrono::milliseconds timeout);
  // Reads and drops what the peer sends until it closes the connection
  // (true) or the broker is being destroyed (false).
  bool WaitClosed(int fd);
  // Makes the coming close reset the connection instead of ending it.
  static void ResetOnClose(int fd);

 private:
  void AcceptLoop();
  void Serve(int fd, Handler h);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, until it is joined

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Handler handler_;
  std::set<int> open_;  // sockets a handler is working on
  size_t requests_ = 0;
};

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_RAW_BROKER_H_
