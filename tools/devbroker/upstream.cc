#include "devbroker/upstream.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "app/deadline.h"
#include "base/url.h"

namespace wayfern::devbroker {
namespace {

constexpr size_t kMaxAnswerBody = size_t{32} << 20;
constexpr long kConnectTimeoutMs = 15'000;
// Longer than the deadline the app gives an ask, so the app's own limit is
// the one a caller sees.
constexpr long kTimeoutMs = std::chrono::milliseconds(app::kUpstreamLimit).count();
constexpr size_t kMaxIdleHandles = 16;

// too_large tells Forward that the size limit stopped the transfer, which libcurl itself reports
// only as a write error.
struct Sink {
  std::string body;
  bool too_large = false;
};

// Returning fewer bytes than were delivered makes libcurl abort the transfer. libcurl passes 1 as
// `size`, so `n` is the byte count. A body of exactly 32 MiB still fits.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->body.size() + n > kMaxAnswerBody) {
    sink->too_large = true;
    return 0;
  }
  // An exception must not unwind through libcurl's C frames.
  try {
    sink->body.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * n;
}

// The last value of an answer header, or empty.
std::string AnswerHeader(CURL* easy, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) return "";
  return h->value;
}

}  // namespace

bool IsOriginForm(std::string_view target) {
  if (!target.starts_with('/')) return false;
  return std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '#'; });
}

Result<std::unique_ptr<Upstream>> Upstream::New(const std::string& origin) {
  // Global setup has to finish before any handle is made, and call_once makes concurrent callers
  // wait for it.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const Error bad = Error::New("--upstream wants http://HOST[:PORT] or https://HOST[:PORT], not " +
                               Quote(RedactURL(origin)));
  CURLU* url = curl_url();
  if (url == nullptr) return Error::New("out of memory");
  std::string scheme, path;
  bool ok = curl_url_set(url, CURLUPART_URL, origin.c_str(), 0) == CURLUE_OK;
  for (auto [part, must_lack] : {std::pair{CURLUPART_USER, true},
                                 {CURLUPART_PASSWORD, true},
                                 {CURLUPART_QUERY, true},
                                 {CURLUPART_FRAGMENT, true}}) {
    char* text = nullptr;
    if (ok && curl_url_get(url, part, &text, 0) == CURLUE_OK) ok = !must_lack;
    curl_free(text);
  }
  char* text = nullptr;
  if (ok && curl_url_get(url, CURLUPART_SCHEME, &text, 0) == CURLUE_OK) scheme = text;
  curl_free(text);
  // Cleared because the get below may not run, and the old pointer would then be freed twice.
  text = nullptr;
  if (ok && curl_url_get(url, CURLUPART_PATH, &text, 0) == CURLUE_OK) path = text;
  curl_free(text);
  curl_url_cleanup(url);
  if (!ok || (scheme != "http" && scheme != "https") || (path != "/" && !path.empty())) return bad;
  std::string trimmed = origin;
  while (trimmed.ends_with('/')) trimmed.pop_back();
  return std::unique_ptr<Upstream>(new Upstream(trimmed, scheme));
}

// Frees idle handles only, so no Forward may still be running: it would return its handle to a
// destroyed pool.
Upstream::~Upstream() {
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
}

CURL* Upstream::TakeHandle() const {
  for (;;) {
    CURL* easy = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.empty()) break;
      easy = idle_.back();
      idle_.pop_back();
    }
    // A handle whose HTTP/1.1 (or 1.0 kept alive) connection has bytes
    // waiting goes, with its connection: they would be read as the next
    // request's answer. An HTTP/2 connection's waiting frames are libcurl's.
    long version = 0;
    curl_socket_t idle = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
        (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) &&
        curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &idle) == CURLE_OK && backend::HasInputWaiting(idle)) {
      curl_easy_cleanup(easy);
      continue;
    }
    curl_easy_reset(easy);  // keeps its connections
    return easy;
  }
  return curl_easy_init();
}

void Upstream::KeepHandle(CURL* easy) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

bool Upstream::ProxyFailed(CURLcode rc, std::string_view text) const {
  const std::string& proxy = ProxyFor();
  if (proxy.empty()) return false;
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY) return true;
  if (rc != CURLE_COULDNT_CONNECT) return false;
  // libcurl keeps no address of a connection that failed; its text names
  // the host and port it tried ("Failed to connect to HOST port N ...").
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  const std::string with_scheme = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  char* host = nullptr;
  char* port = nullptr;
  bool parsed = url != nullptr &&
                curl_url_set(url.get(), CURLUPART_URL, with_scheme.c_str(), 0) == CURLUE_OK &&
                curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  std::string tried = parsed ? std::string(" to ") + host + " port " + port + " " : "";
  curl_free(host);
  curl_free(port);
  return parsed && text.find(tried) != std::string_view::npos;
}

Result<Answer> Upstream::Forward(const IncomingRequest& req) const {
  CURL* easy = TakeHandle();
  if (easy == nullptr) return Error::New("out of memory");
  struct Keep {
    const Upstream* up;
    CURL* easy;
    curl_slist* headers = nullptr;
    ~Keep() {
      curl_slist_free_all(headers);
      up->KeepHandle(easy);
    }
  } keep{this, easy};

  // Only the forwarded headers, and none libcurl would add by itself
  // (Accept: */*, a form Content-Type, Expect: 100-continue).
  for (const char* name : kForwardedRequestHeaders) {
    auto it = req.headers.find(name);
    std::string line = it == req.headers.end() ? std::string(name) + ":"
                       : it->second.empty()    ? std::string(name) + ";"
                                               : std::string(name) + ": " + it->second;
    if (!backend::AppendHeader(keep.headers, line.c_str())) return Error::New("out of memory");
  }
  if (!backend::AppendHeader(keep.headers, "Expect:")) return Error::New("out of memory");

  // The upstream's origin with the request's path and query set as parts of
  // it, so that no target can name another host or user.
  const std::string& target = req.target.empty() ? req.path : req.target;
  if (!IsOriginForm(target)) return Error::New("not a path: " + Quote(target));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (url == nullptr) return Error::New("out of memory");
  const size_t query = target.find('?');
  const std::string path = target.substr(0, query);
  bool built = curl_url_set(url.get(), CURLUPART_URL, origin_.c_str(), 0) == CURLUE_OK &&
               curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK;
  if (built && query != std::string::npos) {
    built = curl_url_set(url.get(), CURLUPART_QUERY, target.c_str() + query + 1, 0) == CURLUE_OK;
  }
  if (!built) return Error::New("cannot build the upstream URL for " + Quote(target));
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_CURLU, url.get());
  backend::SetRequest(easy, req.method,
                      req.body.empty() ? std::nullopt : std::optional<std::string_view>(req.body), keep.headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  backend::SetProxyAndTrust(easy, env_, scheme_);

  CURLcode rc = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  if (sink.too_large) return Error::New("the answer passes " + std::to_string(kMaxAnswerBody >> 20) + " MiB");
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    text = RedactSecret(text, env_.ProxyPassword(scheme_));
    // libcurl's text names an address, not whether it was the proxy's.
    if (ProxyFailed(rc, text)) {
      text = "cannot reach the proxy " + RedactURL(env_.ProxyFor(scheme_)) + " (set for " + scheme_ +
             "): " + text;
    }
    return Error::New(text);
  }
  Answer a;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  a.status = static_cast<int>(status);
  for (const char* name : kKeptAnswerHeaders) {
    if (std::string value = AnswerHeader(easy, name); !value.empty()) a.headers[name] = value;
  }
  a.body = std::move(sink.body);
  return a;
}

}  // namespace wayfern::devbroker
