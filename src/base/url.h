// URLs as shown to people: in the help document, log lines and error texts a
// URL never carries its password.
#ifndef WAYFERN_BASE_URL_H_
#define WAYFERN_BASE_URL_H_

#include <string>
#include <string_view>

namespace wayfern {

// The password in the user information of `url`, as written, or empty when
// there is none. In a URL the client sends as written (libcurl's parser takes
// it as the client reads it: "https://u:pw@h", "http:///u:pw@h",
// "http:/u:pw@h") it is the one that parser finds, and a ':' or '@' in the
// path or the query is the path's or the query's. Any other text is one the
// client cannot send or that libcurl only guesses at ("u:pw@h", a proxy
// setting, "ht tp://u:pw@h", "http//u:pw@h"): there it is what the parser
// finds reading it without a scheme, and also whatever could be a password
// read loosely: after the first ':' of what could be the user information
// (from the first "//" or "\\" on), up to the last '@', so a password that
// holds '/', '?' or '#' is still found.
std::string URLPassword(std::string_view url);

// `url` with every stretch found as above replaced by "xxxxx"; the user
// name and everything else stay: "https://user:xxxxx@host/path".
std::string RedactURL(std::string_view url);

// `text` with every occurrence of `secret` replaced by "xxxxx"; `text` as it
// is when `secret` is empty. For texts of other programs (libcurl's error
// texts) that may quote a URL anywhere and in any form.
std::string RedactSecret(std::string_view text, std::string_view secret);

}  // namespace wayfern

#endif  // WAYFERN_BASE_URL_H_
