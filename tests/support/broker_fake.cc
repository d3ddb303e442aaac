#include "support/broker_fake.h"

#include <sys/socket.h>

#include <ctime>
#include <limits>

#include "backend/signer.h"
#include "backend/verify.h"

namespace wayfern::test {

FakeBroker::FakeBroker(size_t connections) {
  Answer(200, "{\"status\":\"ok\"}");
  if (connections > 0) {
    server_.new_task_queue = [connections] { return new httplib::ThreadPool(connections); };
    server_.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    // Kept connections stay open while a test looks at them, not the
    // library's 5 s.
    server_.set_keep_alive_timeout(60);
    // The server listens with a queue of a few connections; a burst of new
    // ones would see SYNs dropped and retried for seconds. The socket is
    // caught here and made to listen again with a deep queue below.
    server_.set_socket_options([this](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_fd_ = sock;
    });
  }
  // A route, not a pre-routing hook: cpp-httplib reads the body only then.
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    r.caller = req.get_header_value(backend::kCallerHeader);
    for (const auto& [name, value] : req.headers) {
      // cpp-httplib files the peer's address among the headers.
      if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
      auto [it, fresh] = r.headers.emplace(name, value);
      if (!fresh) it->second += "," + value;
    }
    backend::HeaderMap headers;
    for (const auto& [name, value] : req.headers) backend::AddHeaderLine(headers, name, value);
    r.signature_error =
        backend::VerifyRequest({.method = req.method, .path = req.path, .body = req.body}, headers, time(nullptr), 300)
            .message();
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(r));
      handler = handler_;
    }
    handler(req, res);
  };
  server_.Get(".*", route).Post(".*", route).Put(".*", route).Patch(".*", route).Delete(".*", route);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (listen_fd_ >= 0) listen(listen_fd_, SOMAXCONN);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Requests queue in the listening socket until the loop runs, so the
  // broker is usable from here on.
}

FakeBroker::~FakeBroker() {
  // stop() only ends a loop that is running.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_.stop();
  thread_.join();
}

std::string FakeBroker::url(const std::string& prefix) const {
  return "http://127.0.0.1:" + std::to_string(port_) + prefix;
}

void FakeBroker::Answer(int status, std::string body, std::optional<std::string> content_type,
                        std::string location) {
  Handle([=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (content_type) res.set_header("Content-Type", *content_type);
    if (!location.empty()) res.set_header("Location", location);
    res.body = body;
  });
}

void FakeBroker::Echo() {
  Handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(req.body, "application/json");
  });
}

void FakeBroker::Handle(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(h);
}

std::vector<FakeBroker::Request> FakeBroker::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace wayfern::test
