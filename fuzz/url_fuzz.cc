// URL redaction on arbitrary text, read twice: as a URL as it stands, and cut
// at its first four line feeds into the scheme, user, password, host and
// rest of a URL built from them.
//
// Checked: whenever the HTTP library's own URL parser (libcurl's, read as the
// client reads a URL and as it reads one without a scheme) finds a password
// in a text, no redacted form of that text contains it; text without an '@'
// comes back unchanged; in a built URL
// "scheme://user:password@host/rest" the password becomes "xxxxx" where it
// stood.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_util.h"

namespace {

// `s` without any of the bytes in `drop`.
std::string Without(std::string_view s, std::string_view drop) {
  std::string out;
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// The next piece of `in` up to a line feed (all of it when there is none).
std::string_view Cut(std::string_view& in) {
  size_t end = in.find('\n');
  std::string_view piece = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return piece;
}

// The password libcurl finds in `text` read with `flags`, as written, or "".
std::string CurlPassword(const std::string& text, unsigned int flags) {
  CURLU* u = curl_url();
  std::string out;
  char* pw = nullptr;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PASSWORD, &pw, 0) == CURLUE_OK && pw != nullptr) {
    out = pw;
  }
  curl_free(pw);
  curl_url_cleanup(u);
  return out;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string_view::npos; ++at) ++n;
  return n;
}

// A scheme as URLs write one: a letter, then letters, digits, '+', '-', '.'.
bool IsScheme(std::string_view s) {
  if (s.empty() || !isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wayfern;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string_view::npos) return 0;  // no C string holds it whole

  const std::string once = RedactURL(text);
  if (text.find('@') == std::string_view::npos) FUZZ_CHECK(once == text);
  if (URLPassword(text).empty()) FUZZ_CHECK(once == text);

  // The parser's password is gone. (Where it also stands elsewhere in the
  // text, or could be made again from the mask's x's next to the text
  // around it, counting its occurrences says nothing.)
  for (unsigned int guess : {0u, static_cast<unsigned int>(CURLU_GUESS_SCHEME)}) {
    const std::string password = CurlPassword(std::string(text), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | guess);
    if (password.empty()) continue;
    FUZZ_CHECK(!URLPassword(text).empty());
    if (Count(text, password) == 1 && password.find('x') == std::string::npos) {
      FUZZ_CHECK(once.find(password) == std::string::npos);
    }
  }

  std::string_view in = text;
  std::string scheme(Cut(in));
  const std::string user = Without(Cut(in), ":@/?#\\");
  const std::string secret = Without(Cut(in), "/?#@\\");
  const std::string host = Without(Cut(in), "@/?#\\");
  if (secret.empty()) return 0;
  if (!IsScheme(scheme)) scheme = "https";
  const std::string head = scheme + "://" + user + ":";
  const std::string tail = "@" + host + "/" + Without(in, "@");
  FUZZ_CHECK(RedactURL(head + secret + tail) == head + "xxxxx" + tail);
  return 0;
}
