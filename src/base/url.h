// URLs as shown to people: in the help document, log lines and error texts a
// URL never carries its password.
#ifndef WAYFERN_BASE_URL_H_
#define WAYFERN_BASE_URL_H_

#include <string>
#include <string_view>

namespace wayfern {

// The password in the userinfo of `url`, as written, or empty when there is
// none. In "scheme://user:password@host/..." (or the same from "//" on) the
// authority runs from the first "//" to the first '/', '?' or '#' after it;
// the password is what lies between its first ':' and its last '@'. Any text
// is taken, including URLs that no parser accepts.
std::string_view URLPassword(std::string_view url);

// `url` with its password, if it has one, replaced by "xxxxx"; the user name
// and everything else stay: "https://user:xxxxx@host/path".
std::string RedactURL(std::string_view url);

// `text` with every occurrence of `secret` replaced by "xxxxx"; `text` as it
// is when `secret` is empty. For texts of other programs (libcurl's error
// texts) that may quote a URL anywhere and in any form.
std::string RedactSecret(std::string_view text, std::string_view secret);

}  // namespace wayfern

#endif  // WAYFERN_BASE_URL_H_
