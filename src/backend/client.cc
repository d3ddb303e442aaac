#include "backend/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "backend/curl_env.h"
#include "backend/transfer_loop.h"
#include "base/strings.h"
#include "base/url.h"
#include "json/json.h"

namespace wayfern::backend {
namespace {

// An answer body is read up to 32 MiB; the rest is refused, not reported.
constexpr size_t kMaxAnswerBody = size_t{32} << 20;

// Connection settings. libcurl's connect time-out runs from the start of the
// dial to the end of the TLS handshake, so it is the sum of the 5 s allowed
// for the dial and the 10 s allowed for the handshake: a slow dial can borrow
// from the handshake's share, but no connection takes longer than both.
constexpr long kConnectTimeoutMs = 15'000;
constexpr long kKeepAliveSeconds = 30;
// Idle connections kept, all hosts together. libcurl has no separate cap on
// the idle connections of one host (CURLMOPT_MAX_HOST_CONNECTIONS limits the
// busy ones too, which would queue calls), so the cap of 16 per host is left
// to this one: the client talks to the single broker host, and over HTTP/2
// its calls normally share one connection anyway.
constexpr long kMaxIdleConnections = 32;
constexpr long kMaxIdleSeconds = 90;
constexpr long kExpectContinueTimeoutMs = 1'000;
constexpr long kDefaultTimeoutMs = 300'000;
// Easy handles kept for later calls: making and freeing one costs more than
// resetting one.
constexpr size_t kMaxIdleHandles = 32;
// libcurl's buffers for one transfer's answer and its body, taken when the
// transfer needs them and given back when it ends. libcurl reads at most one
// buffer per wake-up and writes a large body one buffer at a time; with its
// defaults (16 KiB and 64 KiB) an 800 KB answer cost about 50 reads and as
// many polls, and a 512 KiB body 10 writes and 20 polls.
constexpr long kTransferBufferSize = 256 * 1024;

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Control characters other than tab would end the header line early.
bool IsHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Request headers in the order first set; setting a name again replaces its
// value in place.
class HeaderList {
 public:
  void Set(std::string_view name, std::string value) {
    std::string key = CanonicalHeaderName(name);
    for (auto& h : items_) {
      if (h.first == key) {
        h.second = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::move(key), std::move(value));
  }
  void SetNonEmpty(const HeaderMap& headers) {
    for (const auto& [name, value] : headers) {
      if (!value.empty()) Set(name, value);
    }
  }
  bool Has(std::string_view name) const {
    for (const auto& h : items_) {
      if (h.first == name) return true;
    }
    return false;
  }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

void AppendFormEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Form encoding of the entries with a value, in name order.
std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (value.empty()) continue;
    if (!out.empty()) out.push_back('&');
    AppendFormEscaped(out, name);
    out.push_back('=');
    AppendFormEscaped(out, value);
  }
  return out;
}

// "scheme:" at the start, as URLs write it.
bool HasScheme(std::string_view url) {
  if (url.empty() || !((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) return false;
  for (char c : url.substr(1)) {
    if (c == ':') return true;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return false;
}

// The decoded path of a URL that has no scheme, where libcurl's parser does
// not help: after the authority if it begins with "//", up to the query.
std::string SchemelessPath(std::string_view url) {
  if (url.starts_with("//")) {
    size_t end = url.find_first_of("/?#", 2);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  url = url.substr(0, url.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    int hi, lo;
    if (url[i] == '%' && i + 2 < url.size() && (hi = HexDigitValue(url[i + 1])) >= 0 &&
        (lo = HexDigitValue(url[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

// A libcurl URL part, or nullopt.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned flags, CURLUcode* rc) {
  char* text = nullptr;
  *rc = curl_url_get(url, part, &text, flags);
  if (*rc != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

class CurlClient final : public Client {
 public:
  CurlClient(std::string base_url, HeaderMap headers, Signer sign, long timeout_ms, size_t max_answer,
             CurlEnvironment env, std::unique_ptr<TransferLoop> loop)
      : base_url_(std::move(base_url)),
        has_scheme_(HasScheme(base_url_)),
        headers_(std::move(headers)),
        sign_(std::move(sign)),
        timeout_ms_(timeout_ms),
        max_answer_(max_answer),
        env_(std::move(env)),
        loop_(std::move(loop)) {}
  ~CurlClient() override {
    for (CURL* easy : idle_handles_) curl_easy_cleanup(easy);
  }

  Result<std::string> Do(const ContextPtr& ctx, std::string_view method, std::string_view path,
                         const std::map<std::string, std::string>& query, const HeaderMap& headers,
                         std::string_view body) const override {
    return Call(ctx, method, path, query, headers, body, false);
  }
  Result<std::string> DoCompact(const ContextPtr& ctx, std::string_view method, std::string_view path,
                                const std::map<std::string, std::string>& query, const HeaderMap& headers,
                                std::string_view body) const override {
    return Call(ctx, method, path, query, headers, body, true);
  }

 private:
  struct Request {
    std::string method;
    std::string path;  // decoded, as signed and named in messages
    std::string scheme;
    std::optional<std::string_view> body;
    HeaderList headers;
    std::shared_ptr<Transfer> transfer;
  };

  void applySig(Request& req) const;
  // Do and DoCompact: `compact` asks for the answer in a frame's form.
  Result<std::string> Call(const ContextPtr& ctx, std::string_view method, std::string_view path,
                           const std::map<std::string, std::string>& query, const HeaderMap& headers,
                           std::string_view body, bool compact) const;
  Result<std::string> send(const ContextPtr& ctx, Request& req, bool compact) const;
  Error SetUp(Request& req) const;
  CURL* TakeIdleHandle() const;
  void KeepIdleHandle(Transfer& t) const;
  Error SendError(const Request& req, const Error& inner) const {
    return Error::Wrap("backend: " + req.method + " " + req.path + ": ", inner);
  }

  const std::string base_url_;
  const bool has_scheme_;
  const HeaderMap headers_;
  const Signer sign_;
  const long timeout_ms_;  // 0: none
  const size_t max_answer_;  // for a wrapped answer; SIZE_MAX: none
  const CurlEnvironment env_;
  const std::unique_ptr<TransferLoop> loop_;

  mutable std::mutex handles_mu_;  // guards idle_handles_
  mutable std::vector<CURL*> idle_handles_;
};

CURL* CurlClient::TakeIdleHandle() const {
  std::lock_guard<std::mutex> lock(handles_mu_);
  if (idle_handles_.empty()) return nullptr;
  CURL* easy = idle_handles_.back();
  idle_handles_.pop_back();
  return easy;
}

void CurlClient::KeepIdleHandle(Transfer& t) const {
  CURL* easy = t.ReleaseEasy();
  if (easy == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(handles_mu_);
    if (idle_handles_.size() < kMaxIdleHandles) {
      idle_handles_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

Result<std::string> CurlClient::Call(const ContextPtr& ctx, std::string_view method, std::string_view path,
                                     const std::map<std::string, std::string>& query, const HeaderMap& headers,
                                     std::string_view body, bool compact) const {
  Request req;
  req.method = method.empty() ? "GET" : std::string(method);
  if (!IsToken(req.method)) return Error::New("invalid method " + Quote(req.method));
  if (!ctx) return Error::New("no Context given");

  std::string url = base_url_;
  url += path;
  if (std::string q = EncodeQuery(query); !q.empty()) url += "?" + q;
  if (!has_scheme_) {
    req.path = SchemelessPath(url);
    return SendError(req, Error::New("URL " + Quote(RedactURL(url)) + " has no scheme"));
  }

  req.transfer = std::make_shared<Transfer>(kMaxAnswerBody, TakeIdleHandle());
  Transfer& t = *req.transfer;
  t.url = curl_url();
  if (t.url == nullptr || t.easy() == nullptr) return Error::New("out of memory");
  CURLUcode rc = curl_url_set(t.url, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  std::optional<std::string> decoded, scheme;
  if (rc == CURLUE_OK) decoded = UrlPart(t.url, CURLUPART_PATH, CURLU_URLDECODE, &rc);
  if (rc == CURLUE_OK) scheme = UrlPart(t.url, CURLUPART_SCHEME, 0, &rc);
  if (rc != CURLUE_OK) {
    return Error::New("invalid URL " + Quote(RedactURL(url)) + ": " + curl_url_strerror(rc));
  }
  req.path = std::move(*decoded);
  req.scheme = std::move(*scheme);

  // A blank body is no body: nothing is sent and nothing is signed.
  if (!TrimSpace(body).empty()) req.body = body;
  if (req.body) req.headers.Set("Content-Type", "application/json");
  req.headers.SetNonEmpty(headers);
  applySig(req);
  return send(ctx, req, compact);
}

void CurlClient::applySig(Request& req) const {
  for (auto& [name, value] : sign_(req.method, req.path, req.body)) req.headers.Set(name, std::move(value));
}

Result<std::string> CurlClient::send(const ContextPtr& ctx, Request& req, bool compact) const {
  req.headers.Set("Accept", "application/json");
  req.headers.SetNonEmpty(headers_);
  if (Error err = SetUp(req)) return SendError(req, err);

  Transfer& t = *req.transfer;
  // Run is over on every path below: the handle goes back for another call.
  struct KeepHandle {
    const CurlClient* client;
    Transfer& t;
    ~KeepHandle() { client->KeepIdleHandle(t); }
  } keep{this, t};
  switch (loop_->Run(req.transfer, ctx)) {
    case TransferLoop::Outcome::kCompleted: break;
    case TransferLoop::Outcome::kCancelled: {
      Error err = ctx->Err();
      if (!err) err = ErrCanceled();
      return t.headers_done ? Error::Wrap("backend: read body: ", err) : SendError(req, err);
    }
    case TransferLoop::Outcome::kClosed: return SendError(req, Error::New("client closed"));
  }
  // A refused remainder past the cap is the end of the body, not a failure.
  if (t.result != CURLE_OK && !(t.result == CURLE_WRITE_ERROR && t.body_capped)) {
    Error err = t.out_of_memory ? ErrOutOfMemory()
                                : Error::New(RedactSecret(t.ErrorText(), env_.ProxyPassword(req.scheme)));
    return t.headers_done ? Error::Wrap("backend: read body: ", err) : SendError(req, err);
  }

  long status = 0;
  curl_easy_getinfo(t.easy(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // The body is quoted as it came, but never past what the caller can use:
    // a text longer than the answer limit cannot reach the daemon anyway, so
    // one byte past the limit keeps it too long without copying 32 MiB into
    // it.
    std::string_view text = TrimSpace(t.body);
    if (max_answer_ != SIZE_MAX) text = text.substr(0, max_answer_ + 1);
    std::string message = "backend: " + req.method + " " + req.path + " -> " + std::to_string(status) + ": ";
    message.append(text);
    return Error::New(std::move(message));
  }
  if (TrimSpace(t.body).empty()) return std::string("{}");
  if (compact) {
    // Checked and compacted in one pass. Compaction never makes an answer
    // longer than its wrapper would be, so one too long for the limit here
    // would be too long wrapped as well.
    std::string out;
    out.reserve(std::min(t.body.size(), max_answer_));
    Error err = json::AppendCompact(out, t.body, max_answer_);
    if (!err) return out;
    if (err.Is(json::ErrTooLarge())) return ErrAnswerTooLarge();
  } else if (json::Valid(t.body)) {
    return std::move(t.body);
  }
  // The wrapper escapes the body, which can make it six times as long: past
  // what the caller can use it is not built at all.
  std::string wrapped = "{\"content_type\":";
  bool fits = json::AppendString(wrapped, t.content_type, max_answer_);
  wrapped += ",\"content\":";
  fits = fits && json::AppendString(wrapped, t.body, max_answer_);
  wrapped += "}";
  if (!fits || wrapped.size() > max_answer_) return ErrAnswerTooLarge();
  return wrapped;
}

// Puts the request and the client's settings on the transfer's handle.
Error CurlClient::SetUp(Request& req) const {
  Transfer& t = *req.transfer;
  CURL* easy = t.easy();

  for (const auto& [name, value] : req.headers.items()) {
    if (!IsToken(name)) return Error::New("invalid header field name " + Quote(name));
    if (!IsHeaderValue(value)) return Error::New("invalid header field value for " + Quote(name));
    // The message framing and the host are libcurl's to write.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer")
      continue;
    std::string_view v = TrimHeaderSpace(value);
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = v.empty() ? name + ";" : name + ": " + std::string(v);
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // "Name:" removes a header libcurl would add on its own: a form Content-Type
  // for a POST, and Expect: 100-continue for a large body.
  if (!req.headers.Has("Content-Type")) t.headers = curl_slist_append(t.headers, "Content-Type:");
  if (!req.headers.Has("Expect")) t.headers = curl_slist_append(t.headers, "Expect:");
  if (t.headers == nullptr) return Error::New("out of memory");

  curl_easy_setopt(easy, CURLOPT_CURLU, t.url);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // Sent with "Content-Length: 0", as these methods expect a body.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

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
  // HTTP/2 offered through ALPN on TLS, HTTP/1.1 otherwise. Over TLS a call
  // waits for a connection being set up rather than opening another, so
  // concurrent calls share one HTTP/2 connection; the handshake settles
  // whether it can. Over plain HTTP nothing settles it before the first
  // answer, so waiting would queue every call behind one slow one.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, req.scheme == "https" ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  SetProxyAndTrust(easy, env_, req.scheme);
  return Error();
}

}  // namespace

Result<std::string> Client::DoCompact(const ContextPtr& ctx, std::string_view method, std::string_view path,
                                      const std::map<std::string, std::string>& query, const HeaderMap& headers,
                                      std::string_view body) const {
  Result<std::string> answer = Do(ctx, method, path, query, headers, body);
  if (!answer.ok()) return answer;
  std::string out;
  if (Error err = json::AppendCompact(out, *answer)) return Error::Wrap("backend: answer: ", err);
  return out;
}

const Error& ErrAnswerTooLarge() {
  static const Error* const kErr = new Error(Error::New("backend: answer exceeds max size"));
  return *kErr;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<std::shared_ptr<const Client>> New(Config cfg) {
  std::string base = std::move(cfg.BaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Error::New("backend: BaseURL is required");
  // Only the syntax is tested: a URL without a scheme passes here and fails
  // at the first call, as does one whose scheme libcurl cannot send.
  if (HasScheme(base)) {
    CURLU* url = curl_url();
    CURLUcode rc = url == nullptr ? CURLUE_OUT_OF_MEMORY
                                  : curl_url_set(url, CURLUPART_URL, base.c_str(),
                                                 CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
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
  auto loop = TransferLoop::Start(kMaxIdleConnections);
  if (!loop.ok()) return loop.error();
  const size_t max_answer = cfg.MaxAnswerSize == 0 ? SIZE_MAX : cfg.MaxAnswerSize;
  return std::shared_ptr<const Client>(std::make_shared<CurlClient>(std::move(base), std::move(cfg.Headers),
                                                                    std::move(cfg.Sign), timeout_ms, max_answer,
                                                                    CurlEnvironment::Read(), std::move(*loop)));
}

}  // namespace wayfern::backend
