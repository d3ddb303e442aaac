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

// Where a text that the client cannot send could hold a password. The user
// information starts after the first run of two or more slashes or
// backslashes, or at the start, and may run to the last '@': from its first
// ':' to that '@'. And the text before any '@' (from the '@' before it, or
// that run) may be user information of its own: from its first ':' to that
// '@'. This is wider than any parser reads a URL, so that a password is never
// shown because a text failed to parse or was read as a guess.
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

// Adds where the password stands that libcurl's parser finds in `text`
// read with `guess` (0 or CURLU_GUESS_SCHEME) besides the client's flags.
// False when the parser does not take the text.
bool AddParsedSpans(std::string_view text, unsigned int guess, std::vector<Span>& spans) {
  const std::string url(text);
  std::unique_ptr<CURLU, CurlURLFree> u(curl_url());
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | guess;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return false;
  char* raw = nullptr;  // as written, not decoded
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &raw, 0) != CURLUE_OK || raw == nullptr) return true;
  const std::string password(std::unique_ptr<char, CurlFree>(raw).get());
  if (password.empty()) return true;
  // The user name holds no ':' and the password ends at the '@' before the
  // host, so ":password@" first stands where the password does.
  if (size_t at = text.find(":" + password + "@"); at != std::string_view::npos) {
    spans.emplace_back(at + 1, at + 1 + password.size());
    return true;
  }
  // Written some other way: every occurrence goes.
  for (size_t from = 0; (from = text.find(password, from)) != std::string_view::npos; from += password.size()) {
    spans.emplace_back(from, from + password.size());
  }
  return true;
}

// Every stretch of `text` that holds a password, sorted and merged.
std::vector<Span> PasswordSpans(std::string_view text) {
  std::vector<Span> spans;
  // A URL the client sends as written: libcurl reads it as it sends it, and
  // whatever it takes for the path or the query is the path or the query.
  // Any other text is one the client cannot send or libcurl only guesses at
  // (a proxy setting, "ht tp://u:p@h", or "http//u:p@h", which the guessing
  // parse takes for the host "http" and the path "//u:p@h"): both what the
  // guessing parse finds ("http:\\u:p@h" is user "http" with password
  // "\\u:p") and whatever could be user information go.
  if (!AddParsedSpans(text, 0, spans)) {
    AddParsedSpans(text, CURLU_GUESS_SCHEME, spans);
    AddLooseSpans(text, spans);
  }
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
