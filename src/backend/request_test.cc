#include "backend/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wayfern::backend {
namespace {

// A Signer that signs with what it was given, so the test sees what was signed.
HeaderMap EchoSigner(const SignedParts& parts) {
  return {{"X-Orvel-Caller", std::string(parts.method) + " " + std::string(parts.path)},
          {"X-Orvel-Signature", parts.body ? std::string(*parts.body) : "(none)"}};
}

std::string FullURL(const Request& req) {
  char* text = nullptr;
  if (curl_url_get(req.url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// Request building on its own: no transfer, no server.
TEST(RequestBuilder, BuildsURLHeadersAndProxyWithoutTheNetwork) {
  CurlEnvironment env;
  env.https_proxy = "http://u:pw@proxy.test:3128";
  env.http_proxy = "http://plain.test:8080";
  RequestBuilder builder("https://broker.test/io", {{"x-team", "blue"}, {"X-Skip", ""}}, EchoSigner, env);
  auto req = builder.Build({"POST", "/v1/a%20b", {{"b", "2"}, {"a", "x y"}, {"e", ""}},
                            {{"accept", "text/html"}, {"X-Empty", ""}}, " {\"a\":1}"});
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(FullURL(*req), "https://broker.test/io/v1/a%20b?a=x+y&b=2");
  EXPECT_EQ(req->path, "/io/v1/a b");
  EXPECT_EQ(req->scheme, "https");
  EXPECT_EQ(req->body, " {\"a\":1}");
  EXPECT_EQ(req->proxy, "http://u:pw@proxy.test:3128");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},  // set after the call's, in its place
      {"X-Orvel-Caller", "POST /io/v1/a b"},
      {"X-Orvel-Signature", " {\"a\":1}"},
      {"X-Team", "blue"},
  };
  EXPECT_EQ(req->headers.items(), want);

  // A blank body is none, signed as absent; plain HTTP takes the HTTP proxy.
  RequestBuilder plain("http://broker.test", {}, EchoSigner, env);
  req = plain.Build({"", "/x", {}, {}, " \n"});
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->body, std::nullopt);
  EXPECT_EQ(req->proxy, "http://plain.test:8080");
  const std::vector<std::pair<std::string, std::string>> want_plain = {
      {"X-Orvel-Caller", "GET /x"},
      {"X-Orvel-Signature", "(none)"},
      {"Accept", "application/json"},
  };
  EXPECT_EQ(req->headers.items(), want_plain);
}

TEST(RequestBuilder, ErrorsCarryTheRequestOnceItHasAPath) {
  struct Case {
    std::string base, method, path;
    HeaderMap headers;
    std::string want;  // the error text, or its start when it ends in ": "
  } cases[] = {
      {"http://b.test", "BAD METHOD", "/x", {}, "invalid method \"BAD METHOD\""},
      {"b.test/io", "POST", "/v1/ask", {}, "backend: POST b.test/io/v1/ask: URL \"b.test/io/v1/ask\" has no scheme"},
      {"//user:s3cret@b.test/io", "POST", "/v1/a%2F", {},
       "backend: POST /io/v1/a/: URL \"//user:xxxxx@b.test/io/v1/a%2F\" has no scheme"},
      {"http://user:s3cret@b.test", "GET", "/a b", {}, "invalid URL \"http://user:xxxxx@b.test/a b\": "},
      // Base URLs the client cannot send, some all path: the password shows
      // in neither the path nor the URL.
      {"ht tp://user:s3cret@b.test/io", "POST", "/v1/ask", {},
       "backend: POST ht tp://user:xxxxx@b.test/io/v1/ask: URL \"ht tp://user:xxxxx@b.test/io/v1/ask\" has no scheme"},
      {"1http://user:s3cret@b.test/io", "POST", "/v1/ask", {},
       "backend: POST 1http://user:xxxxx@b.test/io/v1/ask: URL \"1http://user:xxxxx@b.test/io/v1/ask\" has no scheme"},
      {"http//user:s3cret@b.test/io", "POST", "/v1/ask", {},
       "backend: POST http//user:xxxxx@b.test/io/v1/ask: URL \"http//user:xxxxx@b.test/io/v1/ask\" has no scheme"},
      {"//user:s3/cret@b.test/io", "POST", "/v1/ask", {},
       "backend: POST /io/v1/ask: URL \"//user:xxxxx@b.test/io/v1/ask\" has no scheme"},
      {"http://user:s3/cret@b.test", "POST", "/v1/ask", {}, "invalid URL \"http://user:xxxxx@b.test/v1/ask\": "},
      {"http://b.test", "POST", "/x", {{"X-Bad", "a\r\nX-Injected: 1"}},
       "backend: POST /x: invalid header field value for \"X-Bad\""},
      {"http://b.test", "POST", "/x", {{"Bad Name", "v"}}, "backend: POST /x: invalid header field name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    RequestBuilder builder(c.base, {}, EchoSigner, CurlEnvironment{});
    auto got = builder.Build({c.method, c.path, {}, c.headers, ""});
    ASSERT_FALSE(got.ok()) << c.want;
    const std::string& msg = got.error().message();
    EXPECT_EQ(msg.find("cret"), std::string::npos) << msg;  // no part of "s3cret" or "s3/cret"
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
      EXPECT_GT(msg.size(), c.want.size()) << "libcurl's reason is missing";
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
}

}  // namespace
}  // namespace wayfern::backend
