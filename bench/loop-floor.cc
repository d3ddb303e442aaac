// loop-floor: the ask's work on a few event loops instead of a thread per
// busy connection, to measure that design beside the app. Each loop is one
// thread and one epoll set, which holds the loop's daemon connections and,
// through libcurl's socket interface, the broker connections of the loop's
// own multi handle. A frame that is in whole is decoded
// (ipc::UnmarshalEnvelope), its payload posted as the body of a request that
// the app's RequestBuilder builds and signs, and the broker's answer goes
// back as a "reply" in two writes, header then body, as the app writes it.
// A loop sleeps only when none of its connections has anything to do.
//
// It is not the app: no routes (every method is posted to /v1/ask, the
// payload as it came), no deadlines or cancellation, no HTTP/2, no answer
// rules beyond the reply's JSON check and a frame's size. A peer that sends
// what is not an envelope, does not take its answer in one write each, or
// ends its side of the connection is dropped, unanswered. Only the
// benchmarks run it.
//
//   WAYFERN_BACKEND_URL=URL loop-floor --socket PATH --identity FILE
//
// The identity file must exist (the app makes it); a --manifest argument,
// which bench/ab.sh gives every app it starts, is taken and ignored.
// Connections go to the loops in turn. There are LOOP_FLOOR_LOOPS loops (by
// default as many as processors the process may run on, at most 8), and
// each keeps at most LOOP_FLOOR_IDLE idle broker connections besides those
// in use (by default 32 / loops: the app's 32 idle connections over all the
// loops); the others close with a reset, as the app's surplus ones do.
#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/curl_env.h"
#include "backend/request.h"
#include "backend/signer.h"
#include "floor_server.h"
#include "ipc/frame.h"

namespace {

using wayfern::backend::RequestBuilder;
using Clock = std::chrono::steady_clock;

// An epoll entry's data: a broker socket has this bit set and its descriptor
// below it; anything else is a Conn*, or 0 for the listening socket.
constexpr uint64_t kCurlSocket = uint64_t{1} << 63;
constexpr size_t kReadChunk = 64 * 1024;

// One daemon connection: at most one call under way, later frames wait in
// `in` until it is answered.
struct Conn {
  int fd = -1;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  wayfern::backend::UrlPtr url;
  std::string in;      // bytes read and not yet taken as a frame
  std::string body;    // the request body under way
  std::string answer;  // the broker's answer body so far
  std::string req_id;
  bool busy = false;
  bool paused = false;   // not read until its call is answered
  bool dropped = false;  // closed; deleted once the events in hand are done
};

// An answer longer than a frame could carry is refused as it comes (the
// call then ends in an error), not kept whole.
size_t OnBody(char* data, size_t size, size_t n, void* conn) {
  std::string& answer = static_cast<Conn*>(conn)->answer;
  if (answer.size() + size * n > wayfern::ipc::MaxFrameSize) return 0;
  answer.append(data, size * n);
  return size * n;
}

class Loop {
 public:
  Loop(const RequestBuilder& builder, int listen_fd, long idle, std::vector<Loop*>& all,
       std::atomic<unsigned>& next)
      : builder_(builder), listen_fd_(listen_fd), idle_(idle), all_(all), next_(next) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, idle);
  }

  void Run() {
    // Every loop waits on the listening socket; whichever takes a
    // connection hands it to the next loop in turn.
    WatchListener(true);
    epoll_event events[64];
    for (;;) {
      // libcurl's timer, once due, is acted on whatever else is ready.
      while (timer_set_ && Clock::now() >= timer_) Act(CURL_SOCKET_TIMEOUT, 0);
      if (accept_paused_ && Clock::now() >= accept_again_) WatchListener(true);
      int wait_ms = -1;
      if (timer_set_) wait_ms = MillisecondsTo(timer_);
      if (accept_paused_)
        wait_ms =
            wait_ms < 0 ? MillisecondsTo(accept_again_) : std::min(wait_ms, MillisecondsTo(accept_again_));
      const int n = epoll_wait(ep_, events, 64, wait_ms);
      if (n < 0 && errno != EINTR) {
        perror("loop-floor: epoll_wait");
        exit(1);
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == 0) {
          Accept();
        } else if ((data & kCurlSocket) != 0) {
          const uint32_t e = events[i].events;
          Act(static_cast<curl_socket_t>(data & ~kCurlSocket),
              ((e & EPOLLIN) != 0 ? CURL_CSELECT_IN : 0) | ((e & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                  ((e & (EPOLLERR | EPOLLHUP)) != 0 ? CURL_CSELECT_ERR : 0));
        } else if (auto* c = reinterpret_cast<Conn*>(data); !c->dropped) {
          Read(c);
        }
      }
      // Later events of the same batch may still have named them.
      for (Conn* c : dropped_) delete c;
      dropped_.clear();
    }
  }

 private:
  static int OnSocket(CURL* /*easy*/, curl_socket_t s, int what, void* self, void* /*socketp*/) {
    const int ep = static_cast<Loop*>(self)->ep_;
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) != 0 ? uint32_t{EPOLLIN} : 0) |
                ((what & CURL_POLL_OUT) != 0 ? uint32_t{EPOLLOUT} : 0);
    ev.data.u64 = kCurlSocket | static_cast<uint64_t>(s);
    if (epoll_ctl(ep, EPOLL_CTL_MOD, s, &ev) != 0) epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }
  static int OnTimer(CURLM* /*multi*/, long timeout_ms, void* self) {
    auto* loop = static_cast<Loop*>(self);
    loop->timer_set_ = timeout_ms >= 0;
    loop->timer_ = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0L));
    return 0;
  }
  // Every connection libcurl closes here is one too many for the cache
  // (or one its broker or the peer ended): closed with a reset, as the app
  // closes its lanes past the idle ones, it leaves no TIME_WAIT.
  static int CloseSocket(void* /*self*/, curl_socket_t s) {
    const linger reset{.l_onoff = 1, .l_linger = 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return close(s);
  }
  // libcurl's cache counts the connections in use too: kept at the calls
  // under way (less the one ending, which still counts as libcurl checks)
  // plus the idle ones allowed, it caps only the idle ones, as the app's
  // loops do.
  void CapConnections() { curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(busy_ - 1, 0L) + idle_); }

  // Lets libcurl act on socket `s` (or its timers), then answers every call
  // that has ended.
  void Act(curl_socket_t s, int flags) {
    if (s == CURL_SOCKET_TIMEOUT) timer_set_ = false;
    int running = 0;
    curl_multi_socket_action(multi_, s, flags, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Conn* c = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi_, c->easy);
      --busy_;
      Answer(c, result);
    }
  }

  void Accept() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Short of descriptors or memory, the listener stays readable: this
      // loop looks away from it for a while instead of spinning on it.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        WatchListener(false);
        accept_again_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    Loop* to = all_[next_.fetch_add(1, std::memory_order_relaxed) % all_.size()];
    auto* c = new Conn;
    c->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = reinterpret_cast<uintptr_t>(c);
    // Only `to` touches the connection from here on.
    if (epoll_ctl(to->ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      delete c;
    }
  }

  void Read(Conn* c) {
    char buf[kReadChunk];
    for (;;) {
      // A peer that sends on while its call is under way is read no further
      // than a whole frame ahead, until the call is answered.
      if (c->busy && c->in.size() >= wayfern::ipc::kFrameHeaderSize + wayfern::ipc::MaxFrameSize) {
        Watch(c, false);
        break;
      }
      const ssize_t r = read(c->fd, buf, sizeof buf);
      if (r > 0) {
        c->in.append(buf, static_cast<size_t>(r));
        if (static_cast<size_t>(r) < sizeof buf) break;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) break;
      Drop(c);
      return;
    }
    Start(c);
  }

  // Reads `c` on (or no more) as it becomes readable.
  void Watch(Conn* c, bool reading) {
    if (c->paused != reading) return;
    epoll_event ev{};
    ev.events = reading ? uint32_t{EPOLLIN} : 0;
    ev.data.u64 = reinterpret_cast<uintptr_t>(c);
    epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
    c->paused = !reading;
  }

  // Starts the call of the next whole frame in `in`, if no call is under way.
  void Start(Conn* c) {
    if (c->busy || c->in.size() < wayfern::ipc::kFrameHeaderSize) return;
    const uint32_t n = wayfern::ipc::DecodeFrameHeader(c->in.data());
    if (n == 0 || n > wayfern::ipc::MaxFrameSize) {
      Drop(c);
      return;
    }
    if (c->in.size() < wayfern::ipc::kFrameHeaderSize + n) return;
    auto env =
        wayfern::ipc::UnmarshalEnvelope(std::string_view(c->in).substr(wayfern::ipc::kFrameHeaderSize, n));
    if (!env.ok()) {
      Drop(c);
      return;
    }
    c->body = std::move(env->Payload);
    c->req_id = std::move(env->ReqID);
    c->in.erase(0, wayfern::ipc::kFrameHeaderSize + n);
    auto req = builder_.Build({.method = "POST", .path = "/v1/ask", .body = c->body});
    if (!req.ok()) {
      fprintf(stderr, "loop-floor: %s\n", req.error().message().c_str());
      Drop(c);
      return;
    }
    if (c->easy == nullptr) {
      c->easy = curl_easy_init();
      curl_easy_setopt(c->easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c->easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      curl_easy_setopt(c->easy, CURLOPT_WRITEFUNCTION, OnBody);
      curl_easy_setopt(c->easy, CURLOPT_WRITEDATA, c);
      curl_easy_setopt(c->easy, CURLOPT_PRIVATE, c);
      curl_easy_setopt(c->easy, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    }
    curl_slist_free_all(c->headers);
    c->headers = nullptr;
    for (const auto& [name, value] : req->headers.items()) {
      c->headers = curl_slist_append(c->headers, (name + ": " + value).c_str());
    }
    c->headers = curl_slist_append(c->headers, "Expect:");
    c->url = std::move(req->url);
    curl_easy_setopt(c->easy, CURLOPT_CURLU, c->url.get());
    curl_easy_setopt(c->easy, CURLOPT_HTTPHEADER, c->headers);
    curl_easy_setopt(c->easy, CURLOPT_POSTFIELDS, c->body.data());
    curl_easy_setopt(c->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c->body.size()));
    c->answer.clear();
    c->busy = true;
    ++busy_;
    CapConnections();
    curl_multi_add_handle(multi_, c->easy);
  }

  void Answer(Conn* c, CURLcode result) {
    c->busy = false;
    wayfern::ipc::Envelope out;
    out.ReqID = c->req_id;
    long status = 0;
    curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_OK && status / 100 == 2) {
      out.Type = wayfern::ipc::kTypeReply;
      out.Payload = std::move(c->answer);
    } else {
      out.Type = wayfern::ipc::kTypeErr;
      out.Error = result != CURLE_OK ? curl_easy_strerror(result) : "status " + std::to_string(status);
    }
    auto body = wayfern::ipc::MarshalEnvelope(out);
    if (!body.ok()) {
      out.Type = wayfern::ipc::kTypeErr;
      out.Payload.clear();
      out.Error = body.error().message();
      body = wayfern::ipc::MarshalEnvelope(out);
      if (!body.ok()) {
        Drop(c);
        return;
      }
    }
    const auto header = wayfern::ipc::EncodeFrameHeader(static_cast<uint32_t>(body->size()));
    if (send(c->fd, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size()) ||
        send(c->fd, body->data(), body->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(body->size())) {
      Drop(c);
      return;
    }
    Watch(c, true);
    Start(c);
  }

  void Drop(Conn* c) {
    if (c->busy) {
      curl_multi_remove_handle(multi_, c->easy);
      --busy_;
    }
    epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    if (c->easy != nullptr) curl_easy_cleanup(c->easy);
    curl_slist_free_all(c->headers);
    c->dropped = true;
    dropped_.push_back(c);
  }

  // Waits on the listening socket, or no longer.
  void WatchListener(bool watch) {
    if (watch) {
      epoll_event listen{};
      listen.events = EPOLLIN | EPOLLEXCLUSIVE;
      listen.data.u64 = 0;
      epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &listen);
    } else {
      epoll_ctl(ep_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    }
    accept_paused_ = !watch;
  }
  static int MillisecondsTo(Clock::time_point t) {
    return static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count()));
  }

  static constexpr std::chrono::milliseconds kAcceptPause{100};

  const RequestBuilder& builder_;
  const int listen_fd_;
  const long idle_;
  std::vector<Loop*>& all_;
  std::atomic<unsigned>& next_;
  int ep_ = -1;
  CURLM* multi_ = nullptr;
  long busy_ = 0;  // calls under way
  bool timer_set_ = false;
  Clock::time_point timer_;  // when libcurl's timer is due, if set
  bool accept_paused_ = false;
  Clock::time_point accept_again_;  // when to wait on the listener again, if paused
  std::vector<Conn*> dropped_;
};

[[noreturn]] void Usage() {
  fprintf(stderr,
          "usage: WAYFERN_BACKEND_URL=URL [LOOP_FLOOR_LOOPS=N] [LOOP_FLOOR_IDLE=N] loop-floor --socket PATH "
          "--identity FILE\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, identity;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--socket") {
      socket_path = argv[i + 1];
    } else if (flag == "--identity") {
      identity = argv[i + 1];
    } else if (flag != "--manifest") {
      Usage();
    }
  }
  const char* url = getenv("WAYFERN_BACKEND_URL");
  if (argc % 2 == 0 || socket_path.empty() || identity.empty() || url == nullptr) Usage();
  const char* loops_env = getenv("LOOP_FLOOR_LOOPS");
  const char* idle_env = getenv("LOOP_FLOOR_IDLE");
  long loops = loops_env != nullptr ? atol(loops_env) : 0;
  long idle = idle_env != nullptr ? atol(idle_env) : -1;
  if (loops <= 0) {
    cpu_set_t cpus;
    loops = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    loops = std::min(loops, 8L);
  }
  idle = idle < 0 ? std::max(1L, 32 / loops) : std::max(1L, idle);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto sign = wayfern::backend::NewSigner(identity);
  if (!sign.ok()) {
    fprintf(stderr, "loop-floor: %s\n", sign.error().message().c_str());
    return 1;
  }
  const RequestBuilder builder(url, {}, *sign, wayfern::backend::CurlEnvironment::Read());

  // The loops take connections as they come, each without waiting.
  const int listen_fd = FloorListen(socket_path.c_str());
  if (listen_fd < 0 || fcntl(listen_fd, F_SETFL, O_NONBLOCK) != 0) return 1;
  std::vector<Loop*> all;
  std::atomic<unsigned> next{0};
  std::vector<std::unique_ptr<Loop>> owned;
  for (long i = 0; i < loops; ++i) {
    owned.push_back(std::make_unique<Loop>(builder, listen_fd, idle, all, next));
    all.push_back(owned.back().get());
  }
  std::vector<std::thread> threads;
  for (Loop* loop : all) threads.emplace_back([loop] { loop->Run(); });
  for (auto& t : threads) t.join();
  return 1;
}
