// Test helpers shared by the backend's unit tests: a local broker stub and
// small synchronisation aids.
//
// Every server here listens on 127.0.0.1 only.
#ifndef WAYFERN_BACKEND_CLIENT_TEST_SUPPORT_H_
#define WAYFERN_BACKEND_CLIENT_TEST_SUPPORT_H_

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wayfern::backend {

// Polls `ready` until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A one-shot event between threads.
class Event {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A request as the broker stub saw it; header names as sent.
struct Seen {
  std::string method, target;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The broker: a cpp-httplib server that records each request and answers
// through a handler the test may replace.
class StubBroker {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  StubBroker() {
    // A kept-alive connection holds one of the pool's threads while idle, and
    // the TLS front opens one for each of up to 64 calls at once.
    server_.new_task_queue = [] { return new httplib::ThreadPool(72); };
    // A route, not a pre-routing hook: cpp-httplib reads the body only then.
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.target, {}, req.body};
      for (const auto& [name, value] : req.headers) {
        // cpp-httplib files the peer's address among the headers.
        if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
        seen.headers[name] = seen.headers.count(name) ? seen.headers[name] + "," + value : value;
      }
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(std::move(seen));
        handler = handler_;
      }
      handler(req, res);
    };
    server_.Get(".*", route).Post(".*", route).Put(".*", route).Patch(".*", route).Delete(".*", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that has started its accept loop.
    WaitUntil([this] { return server_.is_running(); });
  }
  ~StubBroker() {
    server_.stop();
    thread_.join();
  }

  void Handle(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  void Answer(int status, std::string body, std::optional<std::string> content_type,
              std::string location = "") {
    Handle([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (content_type) res.set_header("Content-Type", *content_type);
      if (!location.empty()) res.set_header("Location", location);
      res.body = body;
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Handler handler_ = [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("{}", "application/json");
  };
  std::vector<Seen> seen_;
};

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_CLIENT_TEST_SUPPORT_H_
