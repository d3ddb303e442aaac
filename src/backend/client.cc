#include "backend/client.h"

#include <curl/curl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "backend/answer.h"
#include "backend/curl_env.h"
#include "backend/request.h"
#include "backend/transfer_loop.h"
#include "base/strings.h"
#include "base/url.h"
#include "json/json.h"

namespace wayfern::backend {
namespace {

// An answer body is read up to 32 MiB; the rest is refused, not reported. A
// caller with a limit on answers gets ErrAnswerTooLarge() for a 2xx answer
// cut there (see ReadAnswer); one without gets what was read.
constexpr size_t kMaxAnswerBody = size_t{32} << 20;

// Connection settings. libcurl's connect time-out runs from the start of the
// dial to the end of the TLS handshake, so it is the sum of the 5 s allowed
// for the dial and the 10 s allowed for the handshake: a slow dial can borrow
// from the handshake's share, but no connection takes longer than both.
constexpr long kConnectTimeoutMs = 15'000;
constexpr long kKeepAliveSeconds = 30;
// Idle connections kept, all hosts together: each transfer loop (HTTP/2, over
// TLS) keeps at most one, and the lanes (HTTP/1.1) one each, as many lanes as
// the loops leave. The cap of 16 per host is left to this one: the client
// talks to the one broker host, and a cap of 16 would close and open again a
// connection for some of the calls whenever more than 16 callers call in
// turn (a lane waits idle while its caller answers the daemon and reads the
// next request).
constexpr long kMaxIdleConnections = 32;
constexpr long kMaxIdlePerLoop = 1;
constexpr long kMaxIdleSeconds = 90;
constexpr long kExpectContinueTimeoutMs = 1'000;
constexpr long kDefaultTimeoutMs = 300'000;
// Easy handles kept for later calls, with the client's settings on them:
// making, configuring and freeing one costs more than taking the last call's
// request off it.
constexpr size_t kMaxIdleHandles = 32;
// The largest body sent over HTTP/2: what a stream may send before the
// broker has read any of it (the initial flow-control window, 65,535 bytes,
// unless the broker grants more). A larger one goes over HTTP/1.1, on a
// connection of its own. A broker that answers before it has read a body
// (an edge refusing it on its headers, say) leaves libcurl 7.88 sending the
// rest of it into a closed HTTP/2 stream: a thread spins until the deadline,
// or, when another call's read on the shared connection took the answer in,
// the answer is lost and the call fails with "Stream error in the HTTP/2
// framing layer". Over HTTP/1.1 the answer is read as it comes, and the rest
// of the body is not sent (see Transfer::answer_complete). It is faster too:
// large bodies are not squeezed through one connection's window in turn.
constexpr size_t kLargestHttp2Body = 65'535;

// libcurl's buffers for one transfer's answer and its body, taken when the
// transfer needs them and given back when it ends. libcurl reads at most one
// buffer per wake-up and writes a large body one buffer at a time; with its
// defaults (16 KiB and 64 KiB) an 800 KB answer cost about 50 reads and as
// many polls, and a 512 KiB body 10 writes and 20 polls.
constexpr long kTransferBufferSize = 256 * 1024;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;

// What an HTTP/1.1 call runs on: a lane, with the connection its last call
// left, and the handle that call used, configured (none after a call whose
// handle retried). A call takes both at once and gives both back.
struct Lane {
  std::unique_ptr<TransferLoop> loop;
  EasyPtr easy;
};

class CurlClient final : public Client {
 public:
  CurlClient(RequestBuilder builder, std::string scheme, long timeout_ms, size_t max_answer,
             std::vector<std::unique_ptr<TransferLoop>> loops)
      : builder_(std::move(builder)),
        scheme_(std::move(scheme)),
        timeout_ms_(timeout_ms),
        max_answer_(max_answer),
        loops_(std::move(loops)),
        max_idle_lanes_(
            static_cast<size_t>(kMaxIdleConnections - kMaxIdlePerLoop * static_cast<long>(loops_.size()))) {}
  ~CurlClient() override {
    for (CURL* easy : idle_handles_) curl_easy_cleanup(easy);
  }

  Result<std::string> Do(const ContextPtr& ctx, const BrokerCall& call) const override {
    return Call(ctx, call, AnswerForm::kAsSent);
  }
  Result<std::string> DoCompact(const ContextPtr& ctx, const BrokerCall& call) const override {
    return Call(ctx, call, AnswerForm::kCompact);
  }

 private:
  Result<std::string> Call(const ContextPtr& ctx, const BrokerCall& call, AnswerForm form) const;
  // Runs the request, over HTTP/2 on a transfer loop or over HTTP/1.1 on a
  // lane, and hands the exchange to the answer rules.
  Result<std::string> Send(const ContextPtr& ctx, Request& req, AnswerForm form) const;
  void Configure(CURL* easy) const;
  Error SetUp(const Request& req, bool h2, Transfer& t) const;
  // HTTP/2 is offered through ALPN on TLS (where there are loops), for a
  // body no larger than kLargestHttp2Body, until the broker has answered an
  // offer over HTTP/1.1; everything else goes over HTTP/1.1.
  bool UsesHttp2(const Request& req) const {
    return !loops_.empty() && !answers_over_http1_.load(std::memory_order_relaxed) &&
           !(req.body && req.body->size() > kLargestHttp2Body);
  }
  // An idle handle, or else a new one, configured; null when out of memory.
  CURL* TakeHandle() const;
  // Takes `t`'s handle back once Run is over: into `lane`, which goes back
  // to the idle lanes, or else (for HTTP/2) among the idle handles.
  void KeepIdleHandle(Transfer& t, Lane* lane) const;
  // Runs an HTTP/2 transfer on the loop with the fewest calls under way, the
  // first of them on a tie: a lone call always goes to the same one, and to
  // its connection.
  TransferLoop::Outcome RunOnALoop(const std::shared_ptr<Transfer>& t, const ContextPtr& ctx) const;
  // The lane given up last (and so its connection), or else a new one;
  // without a loop when out of memory. An HTTP/1.1 transfer runs on it on the
  // calling thread: HTTP/1.1 calls never share a connection while they run,
  // so on a shared loop they would only wait for each other's driver.
  Lane TakeLane() const;
  void GiveBackLane(Lane lane) const;

  const RequestBuilder builder_;
  const std::string scheme_;  // the base URL's, lower case; empty if it has none
  const long timeout_ms_;     // 0: none
  const size_t max_answer_;   // SIZE_MAX: none
  const std::vector<std::unique_ptr<TransferLoop>> loops_;
  // The calls under way on each loop, as a hint: it may be stale by the time
  // it is read.
  const std::unique_ptr<std::atomic<int>[]> calls_ = std::make_unique<std::atomic<int>[]>(loops_.size());
  // The broker answered an HTTP/2 offer over HTTP/1.1 (a TLS edge without
  // HTTP/2): every call runs on a lane from then on. On the loops, which keep
  // one idle connection each, nearly every call would open a connection of
  // its own.
  mutable std::atomic<bool> answers_over_http1_{false};

  // The lanes no call holds, the one given up last at the back; each keeps
  // at most one idle connection.
  const size_t max_idle_lanes_;
  mutable std::mutex lanes_mu_;  // guards idle_lanes_
  mutable std::vector<Lane> idle_lanes_;

  mutable std::mutex handles_mu_;  // guards idle_handles_
  mutable std::vector<CURL*> idle_handles_;
};

TransferLoop::Outcome CurlClient::RunOnALoop(const std::shared_ptr<Transfer>& t,
                                             const ContextPtr& ctx) const {
  size_t best = 0;
  int least = calls_[0].load(std::memory_order_relaxed);
  for (size_t i = 1; i < loops_.size() && least > 0; ++i) {
    if (int n = calls_[i].load(std::memory_order_relaxed); n < least) {
      least = n;
      best = i;
    }
  }
  calls_[best].fetch_add(1, std::memory_order_relaxed);
  TransferLoop::Outcome outcome = loops_[best]->Run(t, ctx);
  calls_[best].fetch_sub(1, std::memory_order_relaxed);
  return outcome;
}

Lane CurlClient::TakeLane() const {
  {
    std::lock_guard<std::mutex> lock(lanes_mu_);
    if (!idle_lanes_.empty()) {
      Lane lane = std::move(idle_lanes_.back());
      idle_lanes_.pop_back();
      return lane;
    }
  }
  auto made = TransferLoop::StartLane();
  if (!made.ok()) return {};
  return {std::move(*made), nullptr};
}

void CurlClient::GiveBackLane(Lane lane) const {
  {
    std::lock_guard<std::mutex> lock(lanes_mu_);
    if (idle_lanes_.size() < max_idle_lanes_) {
      idle_lanes_.push_back(std::move(lane));
      return;
    }
  }
  // Enough lanes are kept: this one closes its connection as it goes, with
  // a reset, so that it leaves no TIME_WAIT behind.
  if (lane.loop) lane.loop->ResetConnectionsOnClose();
}

CURL* CurlClient::TakeHandle() const {
  {
    std::lock_guard<std::mutex> lock(handles_mu_);
    if (!idle_handles_.empty()) {
      CURL* easy = idle_handles_.back();
      idle_handles_.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy != nullptr) Configure(easy);
  return easy;
}

void CurlClient::KeepIdleHandle(Transfer& t, Lane* lane) const {
  const bool retried = t.attempts > 1;
  EasyPtr easy(t.ReleaseEasy());
  if (easy && retried) {
    // Only a new handle starts libcurl's count of retries again.
    easy.reset();
  } else if (easy) {
    ClearRequest(easy.get());
  }
  if (lane != nullptr) {
    lane->easy = std::move(easy);
    GiveBackLane(std::move(*lane));
    return;
  }
  if (!easy) return;
  std::lock_guard<std::mutex> lock(handles_mu_);
  if (idle_handles_.size() < kMaxIdleHandles) idle_handles_.push_back(easy.release());
}

Result<std::string> CurlClient::Call(const ContextPtr& ctx, const BrokerCall& call, AnswerForm form) const {
  if (!ctx) return Error::New("no Context given");
  Result<Request> req = builder_.Build(call);
  if (!req.ok()) return req.error();
  return Send(ctx, *req, form);
}

Result<std::string> CurlClient::Send(const ContextPtr& ctx, Request& req, AnswerForm form) const {
  const bool h2 = UsesHttp2(req);
  Lane lane;
  if (!h2) {
    lane = TakeLane();
    if (!lane.loop) return Error::New("out of memory");
  }
  EasyPtr easy = lane.easy ? std::move(lane.easy) : EasyPtr(TakeHandle());
  if (!easy) return Error::New("out of memory");
  // The Transfer owns the handle once it exists; should making it fail, the
  // handle is freed here.
  auto transfer = std::make_shared<Transfer>(kMaxAnswerBody, easy.get());
  (void)easy.release();
  Transfer& t = *transfer;
  t.url = req.url.release();
  if (req.body) t.upload_size = static_cast<curl_off_t>(req.body->size());
  t.offers_http2 = h2;
  if (Error err = SetUp(req, h2, t)) return RequestError(req.method, req.path, err);

  // Run is over on every path below: the handle, and the lane, go back for
  // another call.
  struct KeepHandle {
    const CurlClient* client;
    Transfer& t;
    Lane* lane;
    ~KeepHandle() { client->KeepIdleHandle(t, lane); }
  } keep{this, t, h2 ? nullptr : &lane};
  Exchange exchange{.method = req.method, .path = req.path};
  auto run = [&] { return h2 ? RunOnALoop(transfer, ctx) : lane.loop->Run(transfer, ctx); };
  TransferLoop::Outcome outcome = run();
  if (outcome == TransferLoop::Outcome::kCompleted && t.RefusedUnprocessed()) {
    // The broker never saw it (its connection went away first): once more,
    // on a new connection.
    t.ClearAnswer();
    curl_easy_setopt(t.easy(), CURLOPT_FRESH_CONNECT, 1L);
    outcome = run();
  }
  switch (outcome) {
    case TransferLoop::Outcome::kCompleted:
      // A refused remainder past the cap is the end of the body, not a
      // failure; nor is the rest of a request that an answer came before.
      if (t.result != CURLE_OK && !(t.result == CURLE_WRITE_ERROR && (t.body_capped || t.answer_complete))) {
        exchange.failure =
            t.out_of_memory
                ? ErrOutOfMemory()
                : Error::New(RedactSecret(t.ErrorText(), builder_.env().ProxyPassword(req.scheme)));
        exchange.headers_done = t.headers_done;
        break;
      }
      curl_easy_getinfo(t.easy(), CURLINFO_RESPONSE_CODE, &exchange.status);
      if (h2) {
        long version = 0;
        curl_easy_getinfo(t.easy(), CURLINFO_HTTP_VERSION, &version);
        if (version != CURL_HTTP_VERSION_2_0) answers_over_http1_.store(true, std::memory_order_relaxed);
      }
      exchange.headers_done = t.headers_done;
      exchange.content_type = t.content_type;
      exchange.body = std::move(t.body);
      exchange.body_capped = t.body_capped;
      break;
    case TransferLoop::Outcome::kCancelled:
      exchange.failure = ctx->Err();
      if (!exchange.failure) exchange.failure = ErrCanceled();
      exchange.headers_done = t.headers_done;
      break;
    case TransferLoop::Outcome::kClosed:
      // The request's failure, whatever was read of the answer.
      exchange.failure = Error::New("client closed");
      break;
  }
  return ReadAnswer(std::move(exchange), form, max_answer_);
}

// Puts what every call shares on a new handle: the client's settings, made
// once for the life of the handle instead of on every call.
void CurlClient::Configure(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kTransferBufferSize);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferSize);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms_);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  SetProxyAndTrust(easy, builder_.env(), scheme_);
}

// Puts the request on the transfer's handle, over HTTP/2 (`h2`, from
// UsesHttp2) or HTTP/1.1.
Error CurlClient::SetUp(const Request& req, bool h2, Transfer& t) const {
  // Every URL the builder makes is the base URL's, path and query added.
  assert(req.scheme == scheme_);
  std::string line;
  for (const auto& [name, value] : req.headers.items()) {
    // The message framing and the host are libcurl's to write.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer")
      continue;
    std::string_view v = TrimHeaderSpace(value);
    // "Name;" is libcurl's way to send a header with an empty value.
    line.assign(name).append(v.empty() ? ";" : ": ").append(v);
    if (!AppendHeader(t.headers, line.c_str())) return Error::New("out of memory");
  }
  // "Name:" removes a header libcurl would add on its own: a form Content-Type
  // for a POST, and Expect: 100-continue for a large body.
  if ((!req.headers.Has("Content-Type") && !AppendHeader(t.headers, "Content-Type:")) ||
      (!req.headers.Has("Expect") && !AppendHeader(t.headers, "Expect:"))) {
    return Error::New("out of memory");
  }

  // HTTP/2 offered through ALPN on TLS, HTTP/1.1 otherwise; and HTTP/1.1 for
  // a body larger than an HTTP/2 stream may send before the broker reads it.
  // Over TLS a call waits for a connection being set up rather than opening
  // another, so concurrent calls share one HTTP/2 connection; the handshake
  // settles whether it can. Over plain HTTP nothing settles it before the
  // first answer, so waiting would queue every call behind one slow one.
  curl_easy_setopt(t.easy(), CURLOPT_HTTP_VERSION,
                   static_cast<long>(h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(t.easy(), CURLOPT_PIPEWAIT, h2 ? 1L : 0L);
  curl_easy_setopt(t.easy(), CURLOPT_CURLU, t.url);
  SetRequest(t.easy(), req.method, req.body, t.headers);
  return Error();
}

int AvailableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

Result<std::string> Client::DoCompact(const ContextPtr& ctx, const BrokerCall& call) const {
  Result<std::string> answer = Do(ctx, call);
  if (!answer.ok()) return answer;
  std::string out;
  if (Error err = json::AppendCompact(out, *answer)) return Error::Wrap("backend: answer: ", err);
  return out;
}

Result<std::shared_ptr<const Client>> New(Config cfg) {
  std::string base = std::move(cfg.BaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Error::New("backend: BaseURL is required");
  // Only the syntax is tested: a URL without a scheme passes here and fails
  // at the first call, as does one whose scheme libcurl cannot send.
  std::string scheme;
  if (HasScheme(base)) {
    CURLU* url = curl_url();
    CURLUcode rc = url == nullptr ? CURLUE_OUT_OF_MEMORY
                                  : curl_url_set(url, CURLUPART_URL, base.c_str(),
                                                 CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    char* part = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_SCHEME, &part, 0);
    if (rc == CURLUE_OK) scheme = part;
    curl_free(part);
    curl_url_cleanup(url);
    if (rc != CURLUE_OK) {
      return Error::Wrap("backend: bad BaseURL " + Quote(RedactURL(base)) + ": ",
                         Error::New(curl_url_strerror(rc)));
    }
  }

  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  long timeout_ms = 0;
  if (cfg.Timeout == std::chrono::nanoseconds::zero()) {
    timeout_ms = kDefaultTimeoutMs;
  } else if (cfg.Timeout > std::chrono::nanoseconds::zero()) {
    // Rounded up: libcurl reads 0 as no limit at all.
    timeout_ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(cfg.Timeout).count());
  }
  if (!cfg.Sign) return Error::New("backend: managed adapter requires a Signer");
  // Only HTTP/2 calls run on the loops, and only over TLS is HTTP/2 offered.
  int count = cfg.Loops > 0 ? cfg.Loops : AvailableProcessors();
  count = scheme == "https" ? std::clamp(count, 1, kMaxLoops) : 0;
  std::vector<std::unique_ptr<TransferLoop>> loops;
  for (int i = 0; i < count; ++i) {
    auto loop = TransferLoop::Start(kMaxIdlePerLoop);
    if (!loop.ok()) return loop.error();
    loops.push_back(std::move(*loop));
  }
  const size_t max_answer = cfg.MaxAnswerSize == 0 ? SIZE_MAX : cfg.MaxAnswerSize;
  RequestBuilder builder(std::move(base), std::move(cfg.Headers), std::move(cfg.Sign),
                         CurlEnvironment::Read());
  return std::shared_ptr<const Client>(std::make_shared<CurlClient>(
      std::move(builder), std::move(scheme), timeout_ms, max_answer, std::move(loops)));
}

}  // namespace wayfern::backend
