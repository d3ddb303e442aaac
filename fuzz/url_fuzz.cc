// URL redaction on arbitrary text, read twice: as a URL as it stands, and cut
// at its first four line feeds into the scheme, user, password, host and
// rest of a URL built from them.
//
// Checked: redaction changes at most the password and is idempotent; text
// without an '@' comes back unchanged; in a built URL
// "scheme://user:password@host/rest" exactly the password becomes "xxxxx",
// so it shows nowhere but where it also stands in the other parts.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wayfern;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string once = RedactURL(text);
  FUZZ_CHECK(RedactURL(once) == once);
  if (text.find('@') == std::string_view::npos) FUZZ_CHECK(once == text);
  const std::string_view password = URLPassword(text);
  if (password.empty()) {
    FUZZ_CHECK(once == text);
  } else {
    const size_t from = static_cast<size_t>(password.data() - text.data());
    FUZZ_CHECK(from <= text.size() && password.size() <= text.size() - from);
    FUZZ_CHECK(once == std::string(text.substr(0, from)) + "xxxxx" +
                           std::string(text.substr(from + password.size())));
  }

  std::string_view in = text;
  std::string scheme = Without(Cut(in), "/");
  const std::string user = Without(Cut(in), ":@/?#");
  const std::string secret = Without(Cut(in), "/?#");
  const std::string host = Without(Cut(in), "@/?#");
  if (secret.empty()) return 0;
  if (scheme.empty()) scheme = "https";
  const std::string head = scheme + "://" + user + ":";
  const std::string tail = "@" + host + "/" + std::string(in);
  FUZZ_CHECK(RedactURL(head + secret + tail) == head + "xxxxx" + tail);
  return 0;
}
