#include "backend/curl_env.h"

#include <poll.h>

#include <cstdlib>

#include "base/url.h"

namespace wayfern::backend {
namespace {

std::string EnvOr(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

CurlEnvironment CurlEnvironment::Read() {
  CurlEnvironment env;
  env.https_proxy = EnvOr("HTTPS_PROXY", "https_proxy");
  env.http_proxy = EnvOr("HTTP_PROXY", "http_proxy");
  env.no_proxy = EnvOr("NO_PROXY", "no_proxy");
  env.ca_file = EnvOr("SSL_CERT_FILE", nullptr);
  env.ca_dir = EnvOr("SSL_CERT_DIR", nullptr);
  return env;
}

const std::string& CurlEnvironment::ProxyFor(std::string_view scheme) const {
  static const std::string kNone;
  return scheme == "https" ? https_proxy : scheme == "http" ? http_proxy : kNone;
}

std::string CurlEnvironment::ProxyPassword(std::string_view scheme) const {
  // libcurl takes a proxy without a scheme too ("user:pw@host:port"), and its
  // error texts quote the setting as written.
  const std::string& proxy = ProxyFor(scheme);
  const std::string url = proxy.find("://") == std::string::npos ? "//" + proxy : proxy;
  return std::string(URLPassword(url));
}

void SetProxyAndTrust(CURL* easy, const CurlEnvironment& env, std::string_view scheme) {
  // The proxy's own CONNECT answer is not the broker's answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Set even when empty, which turns off libcurl's own look-up of the
  // environment, so only the choice made here applies.
  curl_easy_setopt(easy, CURLOPT_PROXY, env.ProxyFor(scheme).c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, env.no_proxy.c_str());

  // TLS 1.2 at the least, whatever the system's OpenSSL configuration
  // allows; certificates and host names are always checked.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!env.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, env.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, env.ca_file.c_str());
  }
  if (!env.ca_dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, env.ca_dir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, env.ca_dir.c_str());
  }
}

void SetRequest(CURL* easy, const std::string& method, std::optional<std::string_view> body,
                curl_slist* headers) {
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (!body && (method == "POST" || method == "PUT" || method == "PATCH")) body = std::string_view();
  if (body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
  }
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
}

bool AppendHeader(curl_slist*& list, const char* line) {
  curl_slist* longer = curl_slist_append(list, line);
  if (longer == nullptr) {
    curl_slist_free_all(list);
    list = nullptr;
    return false;
  }
  list = longer;
  return true;
}

bool HasInputWaiting(curl_socket_t s) {
  if (s == CURL_SOCKET_BAD) return false;
  pollfd p{.fd = s, .events = POLLIN, .revents = 0};
  return poll(&p, 1, 0) > 0;
}

void ClearRequest(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  // A body, then none: CURLOPT_POSTFIELDS makes the request a POST, and
  // CURLOPT_HTTPGET, last, makes it a GET again, with an answer body.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
}

}  // namespace wayfern::backend
