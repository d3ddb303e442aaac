// A local HTTP server standing in for the broker: cpp-httplib on 127.0.0.1.
// It records every request (headers included, and whether its three
// signature headers verify) and answers as the test sets: one fixed answer,
// the request's own body, or a handler of the test's own. For answers no
// HTTP server would give, see RawBroker (raw_broker.h).
#ifndef WAYFERN_TESTS_SUPPORT_BROKER_FAKE_H_
#define WAYFERN_TESTS_SUPPORT_BROKER_FAKE_H_

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wayfern::test {

class FakeBroker {
 public:
  struct Request {
    std::string method;
    std::string target;  // as on the request line, escapes and query included
    std::string path;    // decoded
    std::string content_type;
    std::string body;
    std::string caller;           // X-Orvel-Caller
    std::string signature_error;  // empty when the three headers verify
    // Every header under the name it was sent with; repeats joined by ",".
    std::map<std::string, std::string> headers;
  };
  // Answers a request; runs on the server's thread for its connection.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // With `connections` above zero, the server is sized for that many
  // connections at once: a thread for each, a listen queue as deep as the
  // system allows and no cap on the calls per connection. Zero keeps the
  // server's defaults.
  explicit FakeBroker(size_t connections = 0);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // The base URL with the given path prefix, e.g. "http://127.0.0.1:PORT/prefix".
  std::string url(const std::string& prefix = "") const;
  int port() const { return port_; }

  // From now on every request gets `status` and `body`, with no Content-Type
  // header when `content_type` is nullopt and a Location header when
  // `location` is not empty. Until a test says otherwise the answer is
  // 200 {"status":"ok"}.
  void Answer(int status, std::string body, std::optional<std::string> content_type = "application/json",
              std::string location = "");
  // From now on a 200 answer carries the request's own body.
  void Echo();
  // From now on `h` answers; it may block, for as long as the test lets it.
  void Handle(Handler h);

  std::vector<Request> requests();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::mutex mu_;
  std::vector<Request> requests_;
  Handler handler_;
};

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_BROKER_FAKE_H_
