// Forwarding to a real broker, for recording: each request goes to the
// upstream origin as it came (method, path and query, the signature
// headers, Content-Type, Accept and the body bytes), and its answer comes
// back as it came (status, Content-Type, Retry-After and the body).
#ifndef WAYFERN_TOOLS_DEVBROKER_UPSTREAM_H_
#define WAYFERN_TOOLS_DEVBROKER_UPSTREAM_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/curl_env.h"
#include "backend/signer.h"
#include "base/error.h"
#include "devbroker/broker.h"

namespace wayfern::devbroker {

// The request headers forwarded and recorded, and the answer headers
// returned and recorded, in canonical form; no other header travels.
inline constexpr const char* kForwardedRequestHeaders[] = {backend::kCallerHeader, backend::kTimestampHeader,
                                                           backend::kSignatureHeader, "Content-Type", "Accept"};
inline constexpr const char* kKeptAnswerHeaders[] = {"Content-Type", "Retry-After"};

// Whether a request target is a path with an optional query (origin form:
// "/v1/ask?a=1"), of visible ASCII characters without a fragment: the only
// targets forwarded.
bool IsOriginForm(std::string_view target);

class Upstream {
 public:
  // `origin` is http:// or https://, a host and an optional port, and no
  // path, query, user or password. The proxy and trust-store variables are
  // read now, as the app reads them.
  static Result<std::unique_ptr<Upstream>> New(const std::string& origin);
  ~Upstream();

  const std::string& origin() const { return origin_; }

  // Sends `req` (its target, so the path and query as they came, set as the
  // path and query of the upstream's origin) and waits for the answer,
  // whatever its status. An error when the target is not in origin form, or
  // when no answer came: the connection, TLS or the time limit failed, or
  // the answer passed 32 MiB.
  // Safe to call from many threads; idle connections are reused.
  Result<Answer> Forward(const Request& req) const;

 private:
  Upstream(std::string origin, std::string scheme)
      : origin_(std::move(origin)), scheme_(std::move(scheme)), env_(backend::CurlEnvironment::Read()) {}
  const std::string& ProxyFor() const { return env_.ProxyFor(scheme_); }
  // Whether a transfer that failed with `rc` and libcurl's `text` failed at
  // the proxy.
  bool ProxyFailed(CURLcode rc, std::string_view text) const;
  CURL* TakeHandle() const;
  void KeepHandle(CURL* easy) const;

  const std::string origin_;  // without a trailing slash
  const std::string scheme_;
  const backend::CurlEnvironment env_;
  mutable std::mutex mu_;            // guards idle_
  mutable std::vector<CURL*> idle_;  // easy handles, each with its connections
};

}  // namespace wayfern::devbroker

#endif  // WAYFERN_TOOLS_DEVBROKER_UPSTREAM_H_
