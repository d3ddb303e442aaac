// Building one broker request, apart from sending it: the URL from the base,
// the path and the query; the headers in the order they are set, signed;
// the proxy the environment names for the URL's scheme. Nothing here touches
// the network: the transport (client.cc) puts a built Request on a libcurl
// handle.
#ifndef WAYFERN_BACKEND_REQUEST_H_
#define WAYFERN_BACKEND_REQUEST_H_

#include <curl/curl.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/call.h"
#include "backend/curl_env.h"
#include "backend/headers.h"
#include "backend/signer.h"
#include "base/error.h"

namespace wayfern::backend {

// "scheme:" at the start, as URLs write it.
bool HasScheme(std::string_view url);

// An error of one request, named by it: "backend: POST /v1/ask: <inner>".
Error RequestError(std::string_view method, std::string_view path, const Error& inner);

// Request headers in the order first set; setting a name again replaces its
// value in place. Names are kept in canonical form.
class HeaderList {
 public:
  void Set(std::string_view name, std::string value);
  // Sets each entry with a non-empty value.
  void SetNonEmpty(const HeaderMap& headers);
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// One request, ready for the transport.
struct Request {
  std::string method;
  std::string path;    // decoded, as signed and named in error texts
  std::string scheme;  // lower case, as libcurl's URL parser gives it
  std::optional<std::string_view> body;  // the caller's bytes; none when blank
  HeaderList headers;  // every name a token, every value one header line
  UrlPtr url;          // the URL as parsed, for libcurl to send as it is
  std::string proxy;   // from the environment, for `scheme`; empty for none
};

// Builds the requests of one client.
class RequestBuilder {
 public:
  // `base_url` without its trailing slashes; `headers` go on every request,
  // over everything else.
  RequestBuilder(std::string base_url, HeaderMap headers, Signer sign, CurlEnvironment env);

  // The request for the call's method (GET when empty) to the base URL
  // followed by its path and the non-empty entries of its query, with the
  // non-empty entries of its headers and its body unless it is blank,
  // signed. The errors, in the order they are checked:
  //   "invalid method <quoted>"
  //   "backend: <method> <path>: URL <quoted> has no scheme"
  //   "out of memory"
  //   "invalid URL <quoted>: <libcurl's reason>"
  //   "backend: <method> <path>: invalid header field name <quoted>"
  //   "backend: <method> <path>: invalid header field value for <quoted>"
  // A URL is quoted with its password as xxxxx. A URL without a scheme is
  // all path, up to its query, after the authority when it starts with
  // "//"; that path shows whatever in it could be a password as xxxxx too.
  Result<Request> Build(const BrokerCall& call) const;

  const CurlEnvironment& env() const { return env_; }

 private:
  void applySig(Request& req) const;

  const std::string base_url_;
  const bool has_scheme_;
  const HeaderMap headers_;
  const Signer sign_;
  const CurlEnvironment env_;
};

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_REQUEST_H_
