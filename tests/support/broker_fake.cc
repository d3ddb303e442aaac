#include "support/broker_fake.h"

#include <sys/socket.h>

#include <ctime>
#include <limits>

#include "backend/signer.h"

namespace wayfern::testing {

FakeBroker::FakeBroker(size_t connections) {
  if (connections > 0) {
    server_.new_task_queue = [connections] { return new httplib::ThreadPool(connections); };
    server_.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    // The server listens with a queue of a few connections; a burst of new
    // ones would see SYNs dropped and retried for seconds. The socket is
    // caught here and made to listen again with a deep queue below.
    server_.set_socket_options([this](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_fd_ = sock;
    });
  }
  auto record = [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    r.caller = req.get_header_value("X-Orvel-Caller");
    backend::HeaderMap headers;
    for (const char* name : {"X-Orvel-Caller", "X-Orvel-Timestamp", "X-Orvel-Signature"}) {
      if (req.has_header(name)) headers[name] = req.get_header_value(name);
    }
    std::optional<std::string_view> body;
    if (!req.body.empty()) body = req.body;
    r.signature_error = backend::VerifyRequest(req.method, req.path, body, headers, time(nullptr), 300).message();
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
    res.status = status_;
    res.set_content(echo_ ? req.body : body_, content_type_);
  };
  server_.Post(".*", record);
  server_.Get(".*", record);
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

void FakeBroker::Answer(int status, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

void FakeBroker::Echo() {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = 200;
  echo_ = true;
}

std::vector<FakeBroker::Request> FakeBroker::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace wayfern::testing
