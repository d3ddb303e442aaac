#include "backend/request.h"

#include "base/strings.h"
#include "base/url.h"

namespace wayfern::backend {
namespace {

// Works on bytes, so UTF-8 text becomes one escape per byte: "a b/é" gives "a+b%2F%C3%A9". The
// unsigned type keeps c >> 4 within the 16 digits.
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
    // Looks at the output, not the position, as leading entries may have been skipped: a="" and
    // b="1" give "b=1".
    if (!out.empty()) out.push_back('&');
    AppendFormEscaped(out, name);
    out.push_back('=');
    AppendFormEscaped(out, value);
  }
  return out;
}

// The decoded path of a URL that has no scheme, where libcurl's parser does
// not help: after the authority if it begins with "//", up to the query;
// otherwise the whole text is the path ("ht tp://u:pw@h/io"). `url` comes
// as shown, redacted: a password may hold a '/' that would otherwise end the
// authority early, and any text may be all path.
std::string SchemelessPath(std::string_view url) {
  // "//host:80/a%20b?x=1" gives "/a b", and "//host" gives an empty path.
  if (url.starts_with("//")) {
    size_t end = url.find_first_of("/?#", 2);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  url = url.substr(0, url.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    int hi, lo;
    // An escape that is cut short or not hexadecimal is copied as written. Decoding happens once,
    // so "%2541" becomes "%41".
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
  // curl_url_get allocates the text, so it is copied first and then released with libcurl's own
  // function.
  curl_free(text);
  return out;
}

}  // namespace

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

Error RequestError(std::string_view method, std::string_view path, const Error& inner) {
  std::string prefix = "backend: ";
  prefix.append(method).append(" ").append(path).append(": ");
  return Error::Wrap(std::move(prefix), inner);
}

// A replaced header keeps its place in the list, and "accept" and "Accept" share one entry.
void HeaderList::Set(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderName(name);
  for (auto& h : items_) {
    if (h.first == key) {
      h.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::move(value));
}

void HeaderList::SetNonEmpty(const HeaderMap& headers) {
  for (const auto& [name, value] : headers) {
    // An empty value is skipped, so it cannot clear a header set earlier.
    if (!value.empty()) Set(name, value);
  }
}

// Compares the name as given, so it must be canonical: after Set("accept", ...), Has("accept") is
// false.
bool HeaderList::Has(std::string_view name) const {
  for (const auto& h : items_) {
    if (h.first == name) return true;
  }
  return false;
}

// Members are initialised in the order the class declares them, so base_url_ has to come before
// has_scheme_, which is computed from it.
RequestBuilder::RequestBuilder(std::string base_url, HeaderMap headers, Signer sign, CurlEnvironment env)
    : base_url_(std::move(base_url)),
      has_scheme_(HasScheme(base_url_)),
      headers_(std::move(headers)),
      sign_(std::move(sign)),
      env_(std::move(env)) {}

void RequestBuilder::applySig(Request& req) const {
  for (auto& [name, value] : sign_({.method = req.method, .path = req.path, .body = req.body}))
    req.headers.Set(name, std::move(value));
}

Result<Request> RequestBuilder::Build(const BrokerCall& call) const {
  Request req;
  req.method = call.method.empty() ? "GET" : std::string(call.method);
  if (!IsToken(req.method)) return Error::New("invalid method " + Quote(req.method));

  std::string url = base_url_;
  url += call.path;
  if (std::string q = EncodeQuery(call.query); !q.empty()) url += "?" + q;
  if (!has_scheme_) {
    const std::string shown = RedactURL(url);
    return RequestError(req.method, SchemelessPath(shown),
                        Error::New("URL " + Quote(shown) + " has no scheme"));
  }

  req.url.reset(curl_url());
  if (!req.url) return Error::New("out of memory");
  CURLUcode rc =
      curl_url_set(req.url.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  std::optional<std::string> decoded, scheme;
  if (rc == CURLUE_OK) decoded = UrlPart(req.url.get(), CURLUPART_PATH, CURLU_URLDECODE, &rc);
  if (rc == CURLUE_OK) scheme = UrlPart(req.url.get(), CURLUPART_SCHEME, 0, &rc);
  if (rc != CURLUE_OK) {
    return Error::New("invalid URL " + Quote(RedactURL(url)) + ": " + curl_url_strerror(rc));
  }
  req.path = std::move(*decoded);
  req.scheme = std::move(*scheme);
  req.proxy = env_.ProxyFor(req.scheme);

  // A blank body is no body: nothing is sent and nothing is signed.
  if (!TrimSpace(call.body).empty()) req.body = call.body;
  if (req.body) req.headers.Set("Content-Type", "application/json");
  req.headers.SetNonEmpty(call.headers);
  applySig(req);
  req.headers.Set("Accept", "application/json");
  req.headers.SetNonEmpty(headers_);
  for (const auto& [name, value] : req.headers.items()) {
    if (!IsToken(name)) {
      return RequestError(req.method, req.path, Error::New("invalid header field name " + Quote(name)));
    }
    if (!IsHeaderValue(value)) {
      return RequestError(req.method, req.path, Error::New("invalid header field value for " + Quote(name)));
    }
  }
  return req;
}

}  // namespace wayfern::backend
