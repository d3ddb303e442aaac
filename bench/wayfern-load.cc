// wayfern-load: a closed-loop load generator for the app's socket protocol.
//
// Each of N connections sends one request frame, waits for the answer frame,
// and sends its next request as soon as the answer is in, for a fixed time or
// a fixed number of requests per connection. One thread drives every
// connection through epoll, so the generator itself takes little CPU from
// the server under test. Prints one line of key=value figures:
//
//   conns=16 seconds=5.00 requests=120000 errors=0 rps=24000.0 p50_us=610.2 p99_us=1400.8 late=16 unanswered=0
//
// An answer counts as an error unless it begins with {"type":"reply"; a
// connection the server closes counts as an error and takes no further part.
// When the time is up no call is started, and the calls in flight are waited
// for, at most kDrain: those answered then are late (left out of the
// figures, which cover the run's time only), those still unanswered are
// errors too.
//
// With --idle it only opens N connections, prints "open=N", and holds them
// for --seconds (or until SIGINT/SIGTERM), for memory measurements.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/frame.h"

namespace {

namespace ipc = wayfern::ipc;
using Clock = std::chrono::steady_clock;
constexpr auto kDrain = std::chrono::seconds(10);

// Parse fills this in and leaves `body` non-empty, so what runs afterwards needs only `body`;
// `method` and `payload` are just ingredients for building it.
struct Options {
  std::string socket;
  int connections = 1;
  double seconds = 5;
  long count = 0;  // requests per connection; 0: until the time is up
  std::string body;
  std::string method = "wayfern.help";
  std::string payload;
  bool idle = false;
  std::string save_answer;  // file for the body of the first answer
};

[[noreturn]] void Usage(const char* program) {
  fprintf(stderr,
          "usage: %s --socket PATH [--connections N] [--seconds S] [--count K]\n"
          "          [--body JSON | --method NAME [--payload JSON | --payload-file FILE]] [--idle]\n"
          "          [--save-answer FILE]\n"
          "  --body     the whole request envelope, sent as it is\n"
          "  --method   builds {\"type\":\"req\",\"req_id\":\"1\",\"method\":NAME[,\"payload\":JSON]}\n"
          "  --payload-file FILE  the payload is the content of FILE\n"
          "  --count    stop each connection after K requests (the time limit still holds)\n"
          "  --idle     open N connections, print open=N, hold them for S seconds\n"
          "  --save-answer FILE  write the body of the first answer to FILE\n",
          program);
  exit(2);
}

// Reads in binary so the payload keeps its exact bytes, a trailing newline included. An empty file
// gives an empty payload, which Parse then leaves out of the envelope.
bool ReadFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", path);
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the argument after the current option and moves the loop's own `i` past it, so that a
    // value is not parsed as an option: with `--count 5` at index 1, `i` becomes 2 and the loop
    // goes on at 3. An option at the very end has no value and ends in Usage.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(argv[0]);
      return argv[++i];
    };
    if (a == "--socket") {
      o.socket = value();
    } else if (a == "--connections") {
      o.connections = atoi(value());
    } else if (a == "--seconds") {
      o.seconds = atof(value());
    } else if (a == "--count") {
      o.count = atol(value());
    } else if (a == "--body") {
      o.body = value();
    } else if (a == "--method") {
      o.method = value();
    } else if (a == "--payload") {
      o.payload = value();
    } else if (a == "--payload-file") {
      if (!ReadFile(value(), o.payload)) exit(1);
    } else if (a == "--save-answer") {
      o.save_answer = value();
    } else if (a == "--idle") {
      o.idle = true;
    } else {
      Usage(argv[0]);
    }
  }
  // Written as !(x > 0) so that a NaN from atof is refused too. Text that is no number reads as 0
  // and fails here for connections and seconds.
  if (o.socket.empty() || o.connections < 1 || !(o.seconds > 0) || o.count < 0) Usage(argv[0]);
  // --body wins over --method and --payload. The parts are pasted in without escaping, so the
  // payload must already be JSON and the method name must be fit to stand between quotes. With no
  // options the result is {"type":"req","req_id":"1","method":"wayfern.help"}.
  if (o.body.empty()) {
    o.body = R"({"type":"req","req_id":"1","method":")" + o.method + "\"";
    if (!o.payload.empty()) o.body += ",\"payload\":" + o.payload;
    o.body += "}";
  }
  return o;
}

int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the zeroed `addr` supplies; a path
  // that exactly fills sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The handler only sets this flag, of a type a signal handler may write; the loops in HoldIdle and
// Run poll it and finish in the normal way.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int HoldIdle(const Options& o) {
  std::vector<int> fds;
  fds.reserve(o.connections);
  for (int i = 0; i < o.connections; ++i) {
    int fd = ConnectTo(o.socket);
    if (fd < 0) {
      fprintf(stderr, "connect %d: %s\n", i, strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  printf("open=%zu\n", fds.size());
  // Output to a pipe or file is buffered, so without the flush a script waiting for open=N would
  // see nothing until the hold was over.
  fflush(stdout);
  auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
  while (!g_stop && Clock::now() < end) usleep(10'000);
  for (int fd : fds) close(fd);
  return 0;
}

struct Conn {
  int fd = -1;
  size_t sent = 0;  // bytes of the request frame written so far
  std::string in;   // bytes of the answer frame read so far
  // Set just before the first send, so the latency includes any time the request spends waiting
  // for socket buffer space.
  Clock::time_point started;
  long done = 0;  // answers received
  // Cleared by Retire; the descriptor stays open until Run closes them all at the end.
  bool live = true;
};

class Runner {
 public:
  explicit Runner(Options o) : o_(std::move(o)) {
    // The frame is built once and shared: every request on every connection is the same bytes, and
    // a Conn only remembers how far into them it has got.
    const auto header = ipc::EncodeFrameHeader(static_cast<uint32_t>(o_.body.size()));
    frame_.assign(header.data(), header.size());
    frame_ += o_.body;
  }

  int Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(o_.connections);
    for (int i = 0; i < o_.connections; ++i) {
      Conn& c = conns_[i];
      c.fd = ConnectTo(o_.socket);
      if (c.fd < 0) {
        fprintf(stderr, "connect %d: %s\n", i, strerror(errno));
        return 1;
      }
      fcntl(c.fd, F_SETFL, O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    }
    latencies_.reserve(1 << 20);
    const Clock::time_point begin = Clock::now();
    end_ = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.seconds));
    live_ = o_.connections;
    for (auto& c : conns_) StartRequest(c);

    std::vector<epoll_event> events(std::min(o_.connections, 1024));
    Clock::time_point stop = end_, deadline = end_;
    while (live_ > 0 && !g_stop) {
      Clock::time_point now = Clock::now();
      if (now >= deadline) {
        if (deadline != end_) break;
        stop = now;
        deadline = now + kDrain;
      }
      int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), wait_ms);
      if (n < 0 && errno != EINTR) {
        perror("epoll_wait");
        return 1;
      }
      for (int k = 0; k < n; ++k) {
        Conn& c = conns_[events[k].data.u32];
        if (!c.live) continue;
        if (events[k].events & EPOLLOUT) WriteSome(c);
        if (c.live && (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) ReadSome(c);
      }
    }
    if (deadline == end_) stop = Clock::now();  // done before the time was up, or stopped
    const double elapsed = std::chrono::duration<double>(stop - begin).count();
    for (auto& c : conns_) {
      if (c.live) ++unanswered_;
      close(c.fd);
    }
    errors_ += unanswered_;
    Report(elapsed);
    return 0;
  }

 private:
  void StartRequest(Conn& c) {
    // With --count 3 the third answer brings `done` to 3, and the attempt to start a fourth
    // request retires the connection without an error.
    if (o_.count > 0 && c.done >= o_.count) {
      Retire(c, false);
      return;
    }
    c.sent = 0;
    c.in.clear();
    c.started = Clock::now();
    WriteSome(c);
  }

  // Takes a connection out of the run. The early return keeps live_ and errors_ from counting one
  // connection twice; when live_ reaches 0, Run stops before the time is up.
  void Retire(Conn& c, bool failed) {
    if (!c.live) return;
    if (failed) ++errors_;
    c.live = false;
    --live_;
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  void Watch(Conn& c, bool out) {
    epoll_event ev{};
    ev.events = out ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    // EPOLL_CTL_MOD replaces the whole registration, so the index has to be given again along with
    // the events.
    ev.data.u32 = static_cast<uint32_t>(&c - conns_.data());
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Sends from where the last call stopped, and does nothing once the frame is out. Called by
  // StartRequest for a new request and by Run when a full socket has room again.
  void WriteSome(Conn& c) {
    while (c.sent < frame_.size()) {
      ssize_t w = send(c.fd, frame_.data() + c.sent, frame_.size() - c.sent, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          Watch(c, true);
          return;
        }
        Retire(c, true);
        return;
      }
      bool was_blocked = c.sent > 0;
      c.sent += static_cast<size_t>(w);
      if (was_blocked && c.sent == frame_.size()) Watch(c, false);
    }
  }

  void ReadSome(Conn& c) {
    char buf[65536];
    for (;;) {
      ssize_t r = read(c.fd, buf, sizeof buf);
      if (r == 0) {
        Retire(c, true);
        return;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) Retire(c, true);
        return;
      }
      c.in.append(buf, static_cast<size_t>(r));
      if (c.in.size() < ipc::kFrameHeaderSize) continue;
      size_t want = ipc::kFrameHeaderSize + size_t{ipc::DecodeFrameHeader(c.in.data())};
      if (c.in.size() < want) continue;
      if (c.in.size() > want) {  // nothing may follow the one answer
        Retire(c, true);
        return;
      }
      Clock::time_point now = Clock::now();
      if (now > end_) {  // after the run's time: a late answer, and the connection's last
        if (IsReply(c.in)) {
          ++late_;
        } else {
          CountErrorAnswer(c.in);
        }
        Retire(c, false);
        return;
      }
      latencies_.push_back(std::chrono::duration<double, std::micro>(now - c.started).count());
      if (IsReply(c.in)) {
        ++ok_;
      } else {
        CountErrorAnswer(c.in);
      }
      if (!o_.save_answer.empty()) SaveAnswer(std::string_view(c.in).substr(ipc::kFrameHeaderSize));
      ++c.done;
      StartRequest(c);
      return;
    }
  }

  static bool IsReply(std::string_view frame) {
    return frame.substr(ipc::kFrameHeaderSize).starts_with(R"({"type":"reply")");
  }

  void CountErrorAnswer(const std::string& frame) {
    if (++errors_ == 1) fprintf(stderr, "first error answer: %.300s\n", frame.c_str() + ipc::kFrameHeaderSize);
  }

  void SaveAnswer(std::string_view body) {
    FILE* f = fopen(o_.save_answer.c_str(), "wb");
    if (f == nullptr || fwrite(body.data(), 1, body.size(), f) != body.size()) perror(o_.save_answer.c_str());
    if (f != nullptr) fclose(f);
    // The empty name marks the job as done, so a failed write is not tried again either.
    o_.save_answer.clear();
  }

  void Report(double elapsed) {
    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double p) {
      if (latencies_.empty()) return 0.0;
      size_t i = static_cast<size_t>(p * static_cast<double>(latencies_.size() - 1) + 0.5);
      return latencies_[i];
    };
    printf("conns=%d seconds=%.2f requests=%zu errors=%ld rps=%.1f p50_us=%.1f p99_us=%.1f late=%ld unanswered=%ld\n",
           o_.connections, elapsed, latencies_.size(), errors_, static_cast<double>(ok_) / elapsed, pct(0.50),
           pct(0.99), late_, unanswered_);
  }

  Options o_;
  std::string frame_;
  int ep_ = -1;
  std::vector<Conn> conns_;
  int live_ = 0;
  Clock::time_point end_;
  std::vector<double> latencies_;
  long ok_ = 0;
  long errors_ = 0;
  long late_ = 0;        // answered after the run's time
  long unanswered_ = 0;  // not answered within kDrain after it
};

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  // After SIGINT or SIGTERM a load run still closes its connections and prints the figures for the
  // time it ran.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (o.idle) return HoldIdle(o);
  return Runner(o).Run();
}
