// URL redaction on arbitrary text, read three ways: as a URL as it stands,
// and cut at its first four line feeds into a prefix, user, password, host
// and rest, put together as "prefix" + "user:password@host/rest" as written
// and as "scheme://user:password@host/rest".
//
// Checked: whenever the HTTP library's own URL parser (libcurl's, read as the
// client reads a URL and as it reads one without a scheme) finds a password
// in a text, no redacted form of that text contains it; text without an '@'
// comes back unchanged; a text the client cannot send as written (libcurl
// refuses it, or takes it only by guessing: "ht tp://", "1http:", "http//"
// or nothing before the user information) never shows the password-like
// part between the ':' after the user and the '@' before the host; in a
// built URL "scheme://user:password@host/rest" the password becomes "xxxxx"
// where it stood.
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

// The client's parse flags: as it reads a URL, or, with CURLU_GUESS_SCHEME,
// as libcurl reads one without a scheme.
constexpr unsigned int kAsSent = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

// Whether libcurl takes `text` read with `flags`; the password it finds, as
// written, in `password` ("" for none).
bool CurlParse(const std::string& text, unsigned int flags, std::string& password) {
  CURLU* u = curl_url();
  char* pw = nullptr;
  const bool parsed = u != nullptr && curl_url_set(u, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK;
  if (parsed && curl_url_get(u, CURLUPART_PASSWORD, &pw, 0) == CURLUE_OK && pw != nullptr) password = pw;
  curl_free(pw);
  curl_url_cleanup(u);
  return parsed;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string_view::npos; ++at) ++n;
  return n;
}

// Whether `once`, redacted from `text`, shows `secret`. Where the secret also
// stands elsewhere in the text, or could be made again from the mask's x's
// next to the text around it, counting its occurrences says nothing.
bool Shows(std::string_view text, std::string_view once, std::string_view secret) {
  if (Count(text, secret) != 1 || secret.find('x') != std::string_view::npos) return false;
  return once.find(secret) != std::string_view::npos;
}

// The checks every text gets; true when the client can send it as written.
bool CheckRedacted(const std::string& text) {
  using namespace wayfern;
  const std::string once = RedactURL(text);
  if (text.find('@') == std::string::npos) FUZZ_CHECK(once == text);
  if (URLPassword(text).empty()) FUZZ_CHECK(once == text);
  // The parser's password is gone.
  bool as_sent = false;
  for (unsigned int guess : {0u, static_cast<unsigned int>(CURLU_GUESS_SCHEME)}) {
    std::string password;
    const bool parsed = CurlParse(text, kAsSent | guess, password);
    if (guess == 0) as_sent = parsed;
    if (password.empty()) continue;
    FUZZ_CHECK(!URLPassword(text).empty());
    FUZZ_CHECK(!Shows(text, once, password));
  }
  return as_sent;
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
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // no C string holds it whole
  CheckRedacted(text);

  std::string_view in = text;
  const std::string prefix(Cut(in));
  const std::string user = Without(Cut(in), ":@/?#\\");
  const std::string secret = Without(Cut(in), "/?#@\\");
  const std::string host = Without(Cut(in), "@/?#\\");
  if (secret.empty()) return 0;
  const std::string tail = "@" + host + "/" + Without(in, "@");

  // Whatever stands before it, the user information ends at the last '@'.
  const std::string written = prefix + user + ":" + secret + tail;
  if (!CheckRedacted(written)) FUZZ_CHECK(!Shows(written, RedactURL(written), secret));

  const std::string head = (IsScheme(prefix) ? prefix : "https") + "://" + user + ":";
  FUZZ_CHECK(RedactURL(head + secret + tail) == head + "xxxxx" + tail);
  return 0;
}
