#include "devbroker/upstream.h"

#include <curl/curl.h>

#include <chrono>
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

struct Sink {
  std::string body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->body.size() + n > kMaxAnswerBody) {
    sink->too_large = true;
    return 0;
  }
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

Result<std::unique_ptr<Upstream>> Upstream::New(const std::string& origin) {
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
  text = nullptr;
  if (ok && curl_url_get(url, CURLUPART_PATH, &text, 0) == CURLUE_OK) path = text;
  curl_free(text);
  curl_url_cleanup(url);
  if (!ok || (scheme != "http" && scheme != "https") || (path != "/" && !path.empty())) return bad;
  std::string trimmed = origin;
  while (trimmed.ends_with('/')) trimmed.pop_back();
  return std::unique_ptr<Upstream>(new Upstream(trimmed, scheme));
}

Upstream::~Upstream() {
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
}

CURL* Upstream::TakeHandle() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      CURL* easy = idle_.back();
      idle_.pop_back();
      curl_easy_reset(easy);  // keeps its connections
      return easy;
    }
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

Result<Answer> Upstream::Forward(const Request& req) const {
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
    keep.headers = curl_slist_append(keep.headers, line.c_str());
  }
  keep.headers = curl_slist_append(keep.headers, "Expect:");
  if (keep.headers == nullptr) return Error::New("out of memory");

  std::string url = origin_ + (req.target.empty() ? req.path : req.target);
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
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
  if (sink.too_large) return Error::New("the answer passes " + std::to_string(kMaxAnswerBody >> 20) + " MiB");
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error::New(RedactSecret(text, env_.ProxyPassword(scheme_)));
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
