// nginx from Debian as the broker: a real HTTP server on 127.0.0.1 with the
// habits every production broker has, for the tests of what the app does
// about them. It ends a client connection after `keepalive_requests`
// requests (a GOAWAY over HTTP/2), closes connections idle for
// `keepalive_timeout`, can be reloaded under load (its workers are replaced,
// each finishing what it has started), and some of its paths answer before
// they have read the request body.
#ifndef WAYFERN_TESTS_SUPPORT_NGINX_BROKER_H_
#define WAYFERN_TESTS_SUPPORT_NGINX_BROKER_H_

#include <memory>
#include <set>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace wayfern::test {

class NginxBroker {
 public:
  struct Options {
    bool tls =
        true;  // HTTPS with HTTP/2 offered (the certificate is `dir`/cert.pem); plain HTTP/1.1 otherwise
    bool http2 = true;  // with tls: false offers HTTP/1.1 alone, as an edge without HTTP/2 does
    int keepalive_requests = 1000;
    std::string keepalive_timeout = "75s";
    int workers = 2;
  };
  // What a reading path answers with status 200, once it has read the whole body.
  static constexpr const char* kAnswer = R"({"status":"ok"})";
  // What the path prefix `kEarly` answers with status 200 at once, and `kRefuse`
  // with status 413, neither reading the body.
  static constexpr const char* kEarlyAnswer = R"({"early":true})";
  static constexpr const char* kRefusal = R"({"error":"too large"})";
  static constexpr const char* kEarly = "/early";
  static constexpr const char* kRefuse = "/refuse";

  // The nginx program, or empty when it is not installed (for GTEST_SKIP).
  static std::string Program();

  // Starts nginx with its files in `dir`. Throws std::runtime_error with its
  // error log when it does not come up.
  NginxBroker(const TempDir& dir, Options o);
  // Stops nginx and its workers.
  ~NginxBroker();
  NginxBroker(const NginxBroker&) = delete;
  NginxBroker& operator=(const NginxBroker&) = delete;

  // The base URL of the paths that read the body: any path below it answers
  // POST with kAnswer. `prefix` is kEarly or kRefuse for the others.
  std::string url(const std::string& prefix = "/io.orvel.wayfern") const;
  const std::string& cert() const { return cert_; }
  int port() const { return port_; }

  // Reloads the configuration as `nginx -s reload` does, and waits until new
  // workers serve (the old ones end once their connections are done).
  // False when no new worker came within 10 s.
  bool Reload();
  // How many client connections nginx has logged requests on.
  size_t Connections() const;

 private:
  std::set<std::string> Workers() const;

  std::string dir_, cert_, access_log_;
  bool tls_;
  int port_ = 0;
  std::unique_ptr<Process> master_;
};

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_NGINX_BROKER_H_
