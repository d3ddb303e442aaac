// URLs as shown to people: in the help document, log lines and error texts a
// URL never carries its password.
#ifndef WAYFERN_BASE_URL_H_
#define WAYFERN_BASE_URL_H_

#include <string>
#include <string_view>

namespace wayfern {

// The password in the user information of `url`, as written, or empty when
// there is none. It is found the way the HTTP library's own URL parser finds
// it (libcurl's, reading the URL as the client does, and as it reads one
// without a scheme), so that every form it accepts ("http:///u:pw@h",
// "http:/u:pw@h", "u:pw@h") is covered. A text the parser does not take is
// read loosely: after the first ':' of what could be the user information
// (from the first "//" or "\\" on), up to the last '@', so a password that
// holds '/', '?' or '#' is still found.
std::string URLPassword(std::string_view url);

// `url` with every password found as above replaced by "xxxxx"; the user
// name and everything else stay: "https://user:xxxxx@host/path".
std::string RedactURL(std::string_view url);

// `text` with every occurrence of `secret` replaced by "xxxxx"; `text` as it
// is when `secret` is empty. For texts of other programs (libcurl's error
// texts) that may quote a URL anywhere and in any form.
std::string RedactSecret(std::string_view text, std::string_view secret);

}  // namespace wayfern

#endif  // WAYFERN_BASE_URL_H_
