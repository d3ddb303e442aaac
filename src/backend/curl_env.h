// What a libcurl transfer takes from the environment, and the settings every
// transfer to a broker gets: proxy, TLS, and how the request is sent. The
// app's client and the local broker's forwarding both use them, so both
// honour the same variables and send a request the same way.
#ifndef WAYFERN_BACKEND_CURL_ENV_H_
#define WAYFERN_BACKEND_CURL_ENV_H_

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace wayfern::backend {

// The proxy and trust-store variables, read once.
struct CurlEnvironment {
  std::string https_proxy, http_proxy, no_proxy;
  std::string ca_file, ca_dir;

  // HTTPS_PROXY, HTTP_PROXY and NO_PROXY, upper case first, their lower-case
  // forms otherwise (libcurl's own look-up would skip HTTP_PROXY);
  // SSL_CERT_FILE and SSL_CERT_DIR.
  static CurlEnvironment Read();

  // The proxy for a request of this scheme; empty for none.
  const std::string& ProxyFor(std::string_view scheme) const;
  // The password in that proxy setting, to be kept out of error texts.
  std::string ProxyPassword(std::string_view scheme) const;
};

// Sets the proxy (or none: libcurl's own look-up of the environment is then
// off) and the TLS settings on `easy` for a request of `scheme`: TLS 1.2 at
// the least, certificates and host names always checked, against the
// system's store or the variables' files.
void SetProxyAndTrust(CURL* easy, const CurlEnvironment& env, std::string_view scheme);

// Sets how the request is sent on `easy`: `method` as given, the path as
// written (no dot segments resolved), http or https only, `headers` (which
// must outlive the transfer), and `body`, which must outlive it too. A POST,
// PUT or PATCH without a body is sent with "Content-Length: 0", as these
// methods expect one; a HEAD asks for no answer body and sends none.
void SetRequest(CURL* easy, const std::string& method, std::optional<std::string_view> body,
                curl_slist* headers);

// Appends `line` to a header list. curl_slist_append, out of memory, returns
// null and leaves the list as it was: storing what it returns would lose the
// lines so far and go on building a list without them, a request missing
// some headers (its signature among them). This frees the list instead,
// leaves it null and returns false.
bool AppendHeader(curl_slist*& list, const char* line);

// Whether `s`, the socket of an idle HTTP/1.1 connection, has bytes waiting
// or its end. Bytes nobody asked for (an answer sent twice, a stray line
// after a body, a 408 for an idle connection) would be read as the next
// request's answer: libcurl 7.88 reuses a connection with input waiting, and
// lets go only of one whose peer has closed it. Such a connection must not
// carry another request. False for CURL_SOCKET_BAD.
bool HasInputWaiting(curl_socket_t s);

// Undoes SetRequest once its transfer is over, so that `easy` can carry the
// next request with every other option kept: no header list, body or method
// of this one is left on it, nor any pointer to them.
void ClearRequest(CURL* easy);

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_CURL_ENV_H_
