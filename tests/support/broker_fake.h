// A local HTTP server standing in for the broker in process tests. It
// records every request, checks its signature headers, and answers with
// whatever the test sets.
#ifndef WAYFERN_TESTS_SUPPORT_BROKER_FAKE_H_
#define WAYFERN_TESTS_SUPPORT_BROKER_FAKE_H_

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wayfern::testing {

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
  };

  // With `connections` above zero, the server is sized for that many
  // connections at once: a thread for each, a listen queue as deep as the
  // system allows and no cap on the calls per connection. Zero keeps the
  // server's defaults.
  explicit FakeBroker(size_t connections = 0);
  ~FakeBroker();

  // The base URL with the given path prefix, e.g. "http://127.0.0.1:PORT/prefix".
  std::string url(const std::string& prefix = "") const;
  void Answer(int status, std::string body, std::string content_type = "application/json");
  // From now on a 200 answer carries the request's own body.
  void Echo();
  std::vector<Request> requests();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::mutex mu_;
  std::vector<Request> requests_;
  int status_ = 200;
  std::string body_ = "{\"status\":\"ok\"}";
  std::string content_type_ = "application/json";
  bool echo_ = false;
};

}  // namespace wayfern::testing

#endif  // WAYFERN_TESTS_SUPPORT_BROKER_FAKE_H_
