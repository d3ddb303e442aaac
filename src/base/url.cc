#include "base/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace wayfern {
namespace {

constexpr std::string_view kMask = "xxxxx";

// A stretch of a text: [first, second).
using Span = std::pair<size_t, size_t>;

struct CurlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* s) const { curl_free(s); }
};

// Where a text that no parser takes could hold a password. The user
// information starts after the first run of two or more slashes or
// backslashes, or at the start, and may run to the last '@': from its first
// ':' to that '@'. And the text before any '@' (from the '@' before it, or
// that run) may be user information of its own: from its first ':' to that
// '@'. This is wider than any parser reads a URL, so that a password is never
// shown because a text failed to parse.
void AddLooseSpans(std::string_view text, std::vector<Span>& spans) {
  size_t last_at = text.rfind('@');
  if (last_at == std::string_view::npos) return;
  auto slash = [&](size_t k) { return text[k] == '/' || text[k] == '\\'; };
  size_t start = 0;
  for (size_t i = 0; i + 1 < last_at; ++i) {
    if (slash(i) && slash(i + 1)) {
      start = i + 2;
      while (start < last_at && slash(start)) ++start;
      break;
    }
  }
  auto add = [&](size_t from, size_t at) {
    size_t colon = text.substr(0, at).find(':', from);
    if (colon != std::string_view::npos && colon + 1 < at) spans.emplace_back(colon + 1, at);
  };
  add(start, last_at);
  for (size_t from = 0, at; (at = text.find('@', from)) != std::string_view::npos; from = at + 1) {
    add(from < start && start < at ? start : from, at);
  }
}

// Every stretch of `text` that holds a password, sorted and merged.
std::vector<Span> PasswordSpans(std::string_view text) {
  const std::string url(text);
  std::vector<Span> spans;
  bool parsed = false;
  // As the client reads a URL, and as libcurl reads one without a scheme (a
  // proxy setting, or a text that only looks schemeless): "http:\\u:p@h"
  // is then user "http" with password "\\u:p".
  for (unsigned int guess : {0u, static_cast<unsigned int>(CURLU_GUESS_SCHEME)}) {
    const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | guess;
    std::unique_ptr<CURLU, CurlURLFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) continue;
    parsed = true;
    char* raw = nullptr;  // as written, not decoded
    if (curl_url_get(u.get(), CURLUPART_PASSWORD, &raw, 0) != CURLUE_OK || raw == nullptr) continue;
    const std::string password(std::unique_ptr<char, CurlFree>(raw).get());
    if (password.empty()) continue;
    // The user name holds no ':' and the password ends at the '@' before
    // the host, so ":password@" first stands where the password does.
    size_t at = text.find(":" + password + "@");
    if (at != std::string_view::npos) {
      spans.emplace_back(at + 1, at + 1 + password.size());
      continue;
    }
    // Written some other way: every occurrence goes.
    for (size_t from = 0; (from = text.find(password, from)) != std::string_view::npos; from += password.size()) {
      spans.emplace_back(from, from + password.size());
    }
  }
  if (!parsed) AddLooseSpans(text, spans);
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

}  // namespace

std::string URLPassword(std::string_view url) {
  std::vector<Span> spans = PasswordSpans(url);
  if (spans.empty()) return {};
  return std::string(url.substr(spans.front().first, spans.front().second - spans.front().first));
}

std::string RedactURL(std::string_view url) {
  std::string out;
  size_t done = 0;
  for (const Span& s : PasswordSpans(url)) {
    out += url.substr(done, s.first - done);
    out += kMask;
    done = s.second;
  }
  out += url.substr(done);
  return out;
}

std::string RedactSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  for (size_t at; (at = text.find(secret)) != std::string_view::npos;) {
    out += text.substr(0, at);
    out += kMask;
    text.remove_prefix(at + secret.size());
  }
  out += text;
  return out;
}

}  // namespace wayfern
