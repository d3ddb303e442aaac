#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace wayfern {
namespace {

TEST(RedactURL, HidesOnlyThePasswordOfTheAuthority) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:s3cret@host/path", "https://user:xxxxx@host/path"},
      {"https://user:s3cret@host", "https://user:xxxxx@host"},
      {"https://user:pw@host:8443/a?b=c#d", "https://user:xxxxx@host:8443/a?b=c#d"},
      {"https://u:pw@[::1]:8080/", "https://u:xxxxx@[::1]:8080/"},
      {"https://:pw@host/", "https://:xxxxx@host/"},
      // The last '@' ends it, and ':' or '@' may be inside.
      {"https://user:p@s:s@host/x", "https://user:xxxxx@host/x"},
      // URLs that do not parse: a bad port, spaces, no scheme.
      {"https://user:pw@host:99999/x", "https://user:xxxxx@host:99999/x"},
      {"https://user:p w@bad host/x y", "https://user:xxxxx@bad host/x y"},
      {"//user:pw@host/x", "//user:xxxxx@host/x"},
      {"ht tp://user:pw@host", "ht tp://user:xxxxx@host"},
      // Nothing to hide.
      {"https://user@host/p", "https://user@host/p"},
      {"https://user:@host/", "https://user:@host/"},
      {"https://host:8443/p", "https://host:8443/p"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://host?a:b@c", "https://host?a:b@c"},
      {"https://user:pw@host/a@b", "https://user:xxxxx@host/a@b"},
      // Forms the HTTP library also takes: three slashes, one, none.
      {"http:///user:s3cret@127.0.0.1:1/io", "http:///user:xxxxx@127.0.0.1:1/io"},
      {"http:/user:s3cret@127.0.0.1:1/io", "http:/user:xxxxx@127.0.0.1:1/io"},
      {"user:pw@host/x", "user:xxxxx@host/x"},
      {"http:user:pw@host", "http:xxxxx@host"},
      {"http:\\\\user:pw@host/x", "http:xxxxx@host/x"},
      // Texts that do not parse: whatever could be the password goes.
      {"http://user:pa/ss@host/x", "http://user:xxxxx@host/x"},
      {"http://user:pa?ss@host/x", "http://user:xxxxx@host/x"},
      {"http://user:pa#ss@host/x", "http://user:xxxxx@host/x"},
      {"http:\\\\user:pa/ss@host:99999/x", "http:\\\\user:xxxxx@host:99999/x"},
      // Texts the client cannot send: a scheme with a space or starting
      // with a digit, none at all, or a "//" that the guessing parse reads
      // as the path after the host "http".
      {"ht tp://user:s3cret@h/io", "ht tp://user:xxxxx@h/io"},
      {"1http://user:s3cret@h/io", "1http://user:xxxxx@h/io"},
      {"http//user:s3cret@h/io", "http//user:xxxxx@h/io"},
      {"http//user:s3/cret@h/io", "http//user:xxxxx@h/io"},
      {"http//user:s3cret@h/a:b@c", "http//user:xxxxx@c"},
      {" http://user:s3cret@h/io", " http://user:xxxxx@h/io"},
      {"http://user:s3cret@h/io\n", "http://user:xxxxx@h/io\n"},
      {"/user:s3cret@h/io", "/user:xxxxx@h/io"},
      {"user@x:s3cret@h/io", "user@x:xxxxx@h/io"},
      {"http:/\\user:s3cret@h/io", "http:/\\user:xxxxx@h/io"},
      {"", ""},
      {"//", "//"},
      {"https://:@", "https://:@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
    EXPECT_EQ(RedactURL(c.want), c.want) << c.in;
  }
}

TEST(RedactSecret, HidesEveryOccurrence) {
  EXPECT_EQ(RedactSecret("Unsupported proxy syntax in 'http://u:pw@h:99999/'", "pw"),
            "Unsupported proxy syntax in 'http://u:xxxxx@h:99999/'");
  EXPECT_EQ(RedactSecret("pw, pw", "pw"), "xxxxx, xxxxx");
  EXPECT_EQ(RedactSecret("aaa", "aa"), "xxxxxa");
  EXPECT_EQ(RedactSecret("text", ""), "text");
}

}  // namespace
}  // namespace wayfern
