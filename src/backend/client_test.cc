// Debian packages these tests need: libcurl4-openssl-dev, libcpp-httplib-dev,
// pkg-config (for cpp-httplib's build flags), libgtest-dev, openssl (the
// program, for a certificate made at test time), nghttp2-proxy (nghttpx, the
// TLS and HTTP/2 front; nghttp2-server has only nghttpd) and tinyproxy.
//
// Every server here listens on 127.0.0.1 only.
#include "backend/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/transfer_loop.h"
#include "support/broker_fake.h"
#include "support/env.h"
#include "support/process.h"
#include "support/raw_broker.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"
#include "support/tls_front.h"
#include "support/wait.h"

namespace wayfern::backend {
namespace {

using namespace std::chrono_literals;
using Query = std::map<std::string, std::string>;
using test::Event;
using test::FakeBroker;
using test::FindProgram;
using test::FreePort;
using test::Process;
using test::RawBroker;
using test::ReadFileOrEmpty;
using test::ScopedEnv;
using test::SendAll;
using test::StartServer;
using test::TempDir;
using test::TlsFront;
using test::WaitUntil;

constexpr size_t kCap = size_t{32} << 20;

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A Signer stand-in that records what it was asked to sign.
class FakeSigner {
 public:
  struct Call {
    std::string method, path;
    std::optional<std::string> body;
  };

  Signer AsSigner() {
    return [state = state_](const SignedParts& parts) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->calls.push_back({std::string(parts.method), std::string(parts.path),
                              parts.body ? std::optional<std::string>(std::string(*parts.body)) : std::nullopt});
      return HeaderMap{{"X-Orvel-Caller", "caller-key"},
                       {"X-Orvel-Timestamp", "1700000000"},
                       {"X-Orvel-Signature", "signature"}};
    };
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Call> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

Result<std::string> Call(const Client& client, std::string_view method, std::string_view path,
                         const Query& query = {}, const HeaderMap& headers = {}, std::string_view body = "",
                         ContextPtr ctx = Context::Background()) {
  return client.Do(ctx, {method, path, query, headers, body});
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { broker_.Answer(200, "{}"); }

  std::shared_ptr<const Client> NewClient(const std::string& base, HeaderMap headers = {},
                                          std::chrono::nanoseconds timeout = {}, int loops = 0) {
    auto client = New(Config{.BaseURL = base,
                             .Headers = std::move(headers),
                             .Timeout = timeout,
                             .Sign = signer_.AsSigner(),
                             .Loops = loops});
    EXPECT_TRUE(client.ok()) << client.error().message();
    return client.ok() ? *client : nullptr;
  }

  // What New reads from the environment, all cleared so that the machine's
  // own settings do not steer the tests.
  ScopedEnv env_{test::WithoutNetworkEnv()};
  FakeSigner signer_;
  // A kept-alive connection holds one of the pool's threads while idle, and
  // the TLS front opens one for each of up to 64 calls at once.
  FakeBroker broker_{72};
};

TEST(ClientNew, ChecksBaseURLThenSigner) {
  const Signer sign = [](const SignedParts&) { return HeaderMap{}; };
  struct Case {
    std::string base;
    bool with_signer;
    std::string want;  // error text, or its start when it ends in ": "; empty for success
  } cases[] = {
      {"", true, "backend: BaseURL is required"},
      {"///", true, "backend: BaseURL is required"},
      {"", false, "backend: BaseURL is required"},
      {"http://[::1///", false, "backend: bad BaseURL \"http://[::1\": "},
      {"https://broker.example:99999/x", true, "backend: bad BaseURL \"https://broker.example:99999/x\": "},
      {"https://user:s3cret@broker.example:99999/x", true,
       "backend: bad BaseURL \"https://user:xxxxx@broker.example:99999/x\": "},
      {"https://broker.example/io.orvel.wayfern/", false, "backend: managed adapter requires a Signer"},
      {"https://broker.example/io.orvel.wayfern/", true, ""},
      {"broker.example/io.orvel.wayfern", true, ""},  // fails at the first call instead
      {"/just/a/path", true, ""},
  };
  for (const auto& c : cases) {
    auto client = New(Config{c.base, {}, {}, c.with_signer ? sign : Signer()});
    if (c.want.empty()) {
      EXPECT_TRUE(client.ok()) << c.base << ": " << client.error().message();
    } else if (c.want.ends_with(": ")) {
      EXPECT_TRUE(StartsWith(client.error().message(), c.want)) << client.error().message();
      EXPECT_GT(client.error().message().size(), c.want.size()) << "the parse error is missing";
    } else {
      EXPECT_EQ(client.error().message(), c.want) << c.base;
    }
  }
}

TEST_F(ClientTest, JoinsBaseAndPathAndSignsTheDecodedFullPath) {
  struct Case {
    std::string base_path, path, want_target, want_signed;
  } cases[] = {
      {"", "/v1/ask", "/v1/ask", "/v1/ask"},
      {"///", "/v1/ask", "/v1/ask", "/v1/ask"},
      {"/io.orvel.wayfern/", "/v1/ask", "/io.orvel.wayfern/v1/ask", "/io.orvel.wayfern/v1/ask"},
      {"/base", "v1", "/basev1", "/basev1"},  // plain concatenation
      {"/io.orvel.wayfern", "/v1/a%20b%2Fc%C3%A9", "/io.orvel.wayfern/v1/a%20b%2Fc%C3%A9",
       "/io.orvel.wayfern/v1/a b/c\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(broker_.url() + c.base_path);
    auto got = Call(*client, "POST", c.path, {}, {}, "{}");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(broker_.requests().back().target, c.want_target);
    EXPECT_EQ(signer_.calls().back().path, c.want_signed);
  }
}

TEST_F(ClientTest, EncodesTheQuerySortedWithoutEmptyValues) {
  struct Case {
    Query query;
    std::string want_target;
  } cases[] = {
      {{{"b", "2"}, {"a", "x y"}}, "/q?a=x+y&b=2"},
      {{{"a", ""}, {"b", ""}}, "/q"},
      {{}, "/q"},
      {{{"k", "\xc3\xa9&=/?+%~-_.Z9"}, {"z", ""}, {"a b", "1"}}, "/q?a+b=1&k=%C3%A9%26%3D%2F%3F%2B%25~-_.Z9"},
      {{{"B", "1"}, {"a", "1"}}, "/q?B=1&a=1"},  // byte order: upper case first
  };
  auto client = NewClient(broker_.url());
  for (const auto& c : cases) {
    ASSERT_TRUE(Call(*client, "GET", "/q", c.query).ok());
    EXPECT_EQ(broker_.requests().back().target, c.want_target);
    EXPECT_EQ(signer_.calls().back().path, "/q") << "the query is not signed";
  }
}

TEST_F(ClientTest, SendsABlankBodyAsNoneAndAnyOtherByteForByte) {
  struct Case {
    std::string method, body;
    std::string want_method;
    bool want_body;
  } cases[] = {
      {"POST", "", "POST", false},
      {"POST", " \r\n\t\xc2\xa0\xe3\x80\x80", "POST", false},  // Unicode white space counts too
      {"POST", "  {\"a\": 1}\n", "POST", true},
      {"PUT", "[]", "PUT", true},
      {"", "", "GET", false},
  };
  auto client = NewClient(broker_.url());
  for (const auto& c : cases) {
    ASSERT_TRUE(Call(*client, c.method, "/b", {}, {}, c.body).ok()) << c.method << " " << c.body;
    FakeBroker::Request seen = broker_.requests().back();
    FakeSigner::Call signed_call = signer_.calls().back();
    EXPECT_EQ(seen.method, c.want_method);
    EXPECT_EQ(signed_call.method, c.want_method);
    if (c.want_body) {
      EXPECT_EQ(seen.body, c.body);
      EXPECT_EQ(signed_call.body, c.body);
      EXPECT_EQ(seen.headers["Content-Type"], "application/json");
      EXPECT_EQ(seen.headers["Content-Length"], std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(seen.body, "");
      EXPECT_EQ(signed_call.body, std::nullopt) << "a blank body is signed as absent";
      EXPECT_EQ(seen.headers.count("Content-Type"), 0u) << seen.headers["Content-Type"];
    }
  }
}

// Calls of one client reuse its libcurl handles, which keep the client's
// settings from one call to the next: nothing a call set may reach the next
// one, whichever method follows which.
TEST_F(ClientTest, ACallCarriesNothingOverFromTheOneBefore) {
  broker_.Answer(200, "{\"a\":1}", "application/json", "");
  struct Step {
    std::string method, path, body, header;
    std::string want_body;  // what the broker reads
    bool want_length;       // a Content-Length header came
  } steps[] = {
      {"POST", "/1", "{\"x\":1}", "X-One", "{\"x\":1}", true},
      {"HEAD", "/2", "", "X-Two", "", false},
      {"GET", "/3", "", "", "", false},
      {"PUT", "/4", "[2]", "", "[2]", true},
      {"HEAD", "/5", "", "", "", false},
      {"POST", "/6", "", "", "", true},  // Content-Length: 0
      {"DELETE", "/7", "", "", "", false},
      {"GET", "/8", "", "", "", false},
  };
  auto client = NewClient(broker_.url());
  std::string sent_before;
  for (const Step& step : steps) {
    HeaderMap headers;
    if (!step.header.empty()) headers = {{step.header, "1"}};
    auto got = Call(*client, step.method, step.path, {}, headers, step.body);
    ASSERT_TRUE(got.ok()) << step.method << " " << step.path << ": " << got.error().message();
    if (step.method != "HEAD") {
      EXPECT_EQ(*got, "{\"a\":1}") << step.path << ": the answer body is read again";
    }
    FakeBroker::Request seen = broker_.requests().back();
    EXPECT_EQ(seen.method, step.method) << step.path;
    EXPECT_EQ(seen.target, step.path);
    EXPECT_EQ(seen.body, step.want_body) << step.path;
    EXPECT_EQ(seen.headers.count("Content-Length"), step.want_length ? 1u : 0u) << step.path;
    if (!sent_before.empty()) {
      EXPECT_EQ(seen.headers.count(sent_before), 0u) << step.path;
    }
    sent_before = step.header;
  }
}

TEST_F(ClientTest, SetsHeadersInOrderUnderCanonicalNames) {
  auto client =
      NewClient(broker_.url(), {{"x-orvel-signature", "from-client"}, {"x-team", "blue"}, {"X-Skip", ""}});
  HeaderMap call = {{"accept", "text/html"},
                    {"content-type", "text/plain"},
                    {"x-orvel-caller", "forged"},
                    {"x-REQUEST-id", " padded\t"},
                    {"X-Empty", ""}};
  ASSERT_TRUE(Call(*client, "POST", "/h", {}, call, "{}").ok());
  std::map<std::string, std::string> want = {
      {"Accept", "application/json"},  // replaces the call's
      {"Content-Length", "2"},
      {"Content-Type", "text/plain"},  // the call's replaces application/json
      {"Host", "127.0.0.1:" + std::to_string(broker_.port())},
      {"X-Orvel-Caller", "caller-key"},      // the signature replaces the call's
      {"X-Orvel-Signature", "from-client"},  // the client's headers win over all
      {"X-Orvel-Timestamp", "1700000000"},
      {"X-Request-Id", "padded"},
      {"X-Team", "blue"},
  };
  // Nothing else either: no User-Agent, Accept-Encoding or Expect.
  EXPECT_EQ(broker_.requests().back().headers, want);
}

TEST_F(ClientTest, NormalisesTheAnswer) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> content_type;
    std::string want;  // the result, or the error text for a non-2xx status
    std::string location = "";
    std::string want_compact = "";  // DoCompact's result for a 2xx, if other than `want`
  } cases[] = {
      {204, "", std::nullopt, "{}"},
      {200, "", "application/json", "{}"},
      {200, " \r\n\t", "application/json", "{}"},
      {200, " {\"a\": [1, 2]}\n", "application/json", " {\"a\": [1, 2]}\n", "", R"({"a":[1,2]})"},
      {200, "[\"<&>\", \"\\u0041\"]", "application/json", "[\"<&>\", \"\\u0041\"]", "",
       R"(["\u003c\u0026\u003e","\u0041"])"},
      {200, "ok", "text/plain", R"({"content_type":"text/plain","content":"ok"})"},
      {201, "<b>\"x\"</b>\n\xff", "text/html; charset=utf-8",
       R"({"content_type":"text/html; charset=utf-8","content":"\u003cb\u003e\"x\"\u003c/b\u003e\n\ufffd"})"},
      {404, "not found\n", "text/plain", "backend: POST /io.orvel.wayfern/v1/ask -> 404: not found"},
      {500, "", std::nullopt, "backend: POST /io.orvel.wayfern/v1/ask -> 500: "},
      {302, " moved ", "text/plain", "backend: POST /io.orvel.wayfern/v1/ask -> 302: moved", "/v1/ask"},
  };
  auto client = NewClient(broker_.url() + "/io.orvel.wayfern");
  size_t calls = 0;
  for (const auto& c : cases) {
    broker_.Answer(c.status, c.body, c.content_type, c.location);
    auto got = Call(*client, "POST", "/v1/ask", {}, {}, "{}");
    ++calls;
    if (c.status / 100 == 2) {
      ASSERT_TRUE(got.ok()) << c.status << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
      // The same answer in a frame's form: what the app forwards.
      got = client->DoCompact(Context::Background(), {"POST", "/v1/ask", {}, {}, "{}"});
      ++calls;
      ASSERT_TRUE(got.ok()) << c.status << ": " << got.error().message();
      EXPECT_EQ(*got, c.want_compact.empty() ? c.want : c.want_compact);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_FALSE(got.error().Unwrap()) << "a status error wraps nothing";
    }
  }
  EXPECT_EQ(broker_.requests().size(), calls) << "a redirect was followed";
}

// cpp-httplib always sends a Content-Type, so these answers are written by hand.
TEST_F(ClientTest, WrapsANonJsonAnswerWithItsFirstContentType) {
  struct Case {
    std::string head, want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", R"({"content_type":"","content":"not json"})"},
      {"HTTP/1.1 200 OK\r\nContent-Type:  text/plain \r\nContent-Type: text/html\r\n",
       R"({"content_type":"text/plain","content":"not json"})"},
  };
  for (const auto& c : cases) {
    RawBroker server([&](RawBroker& b, int fd) {
      if (!b.ReadRequest(fd)) return;
      SendAll(fd, c.head + "Content-Length: 8\r\n\r\nnot json");
      b.WaitClosed(fd);
    });
    auto got = Call(*NewClient(server.url()), "GET", "/x");
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
  }
}

// A wrapper longer than the caller can use is refused before it is built;
// a JSON answer is returned as it came, whatever its length.
TEST_F(ClientTest, RefusesAWrappedAnswerPastTheLimitWithoutBuildingIt) {
  const std::string wrapper = R"({"content_type":"","content":"\u003c\u003c"})";  // 44 bytes
  const std::string compacted = R"(["\u003c\u003c"])";                            // 16 bytes
  const struct {
    std::string body;
    size_t max;
    std::string want;
    bool compact = false;  // DoCompact, which also bounds a JSON answer's compact form
  } cases[] = {
      {"<<", wrapper.size(), wrapper},
      {"<<", wrapper.size() - 1, "backend: answer exceeds max size"},
      {std::string(1 << 20, '<'), 1000, "backend: answer exceeds max size"},
      {"[\"<<\"]", 3, "[\"<<\"]"},
      {"[\"<<\"]", compacted.size(), compacted, true},
      {"[\"<<\"]", compacted.size() - 1, "backend: answer exceeds max size", true},
      {"<<", wrapper.size() - 1, "backend: answer exceeds max size", true},
  };
  for (const auto& c : cases) {
    RawBroker server([&](RawBroker& b, int fd) {
      if (!b.ReadRequest(fd)) return;
      SendAll(fd,
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
      b.WaitClosed(fd);
    });
    Config cfg{server.url(), {}, {}, signer_.AsSigner()};
    cfg.MaxAnswerSize = c.max;
    auto client = New(std::move(cfg));
    ASSERT_TRUE(client.ok());
    auto got = c.compact ? (*client)->DoCompact(Context::Background(), {"GET", "/x", {}, {}, ""})
                         : Call(**client, "GET", "/x");
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.max;
    if (!got.ok()) {
      EXPECT_TRUE(got.error().Is(ErrAnswerTooLarge()));
    }
  }
}

TEST_F(ClientTest, KeepsTheFirst32MiBOfALongAnswer) {
  // A valid JSON text that fills the cap exactly, then bytes past it.
  std::string json = "\"" + std::string(kCap - 2, 'a') + "\"";
  broker_.Answer(200, json + "tail", "application/json");
  auto client = NewClient(broker_.url());
  auto got = Call(*client, "GET", "/big");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == json) << "got " << got->size() << " bytes";

  broker_.Answer(500, std::string(kCap + 100, 'e'), "text/plain");
  got = Call(*client, "GET", "/big");
  EXPECT_TRUE(got.error().message() == "backend: GET /big -> 500: " + std::string(kCap, 'e'))
      << got.error().message().size() << " bytes of error text";
}

TEST_F(ClientTest, StopsReadingAnEndlessAnswerAtTheCap) {
  constexpr size_t kLimit = size_t{256} << 20;  // the server's own bound
  std::atomic<size_t> sent{0};
  RawBroker server([&](RawBroker& b, int fd) {
    if (!b.ReadRequest(fd)) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n[");
    std::string chunk(1 << 16, '1');
    while (sent < kLimit && SendAll(fd, chunk)) sent += chunk.size();
    shutdown(fd, SHUT_WR);  // the end of the body, should the client read on to here
  });
  auto client = NewClient(server.url());
  auto got = Call(*client, "GET", "/endless");
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::string want_start = R"({"content_type":"text/plain","content":"[11)";
  EXPECT_TRUE(StartsWith(*got, want_start));
  EXPECT_EQ(got->size(), std::string(R"({"content_type":"text/plain","content":""})").size() + kCap);
  EXPECT_LT(sent, kLimit) << "the client read on past the cap";
}

TEST_F(ClientTest, ReportsRequestsThatCannotBeBuiltOrSent) {
  int closed_port = FreePort();
  struct Case {
    std::string base, method, path;
    HeaderMap headers;
    std::string want;  // the error text, or its start when it ends in ": "
  } cases[] = {
      {"broker.invalid/io",
       "POST",
       "/v1/ask",
       {},
       "backend: POST broker.invalid/io/v1/ask: URL \"broker.invalid/io/v1/ask\" has no scheme"},
      {broker_.url(), "BAD METHOD", "/x", {}, "invalid method \"BAD METHOD\""},
      {broker_.url(), "GET", "/a b", {}, "invalid URL \"" + broker_.url() + "/a b\": "},
      {"//user:s3cret@broker.invalid/io",
       "POST",
       "/v1/ask",
       {},
       "backend: POST /io/v1/ask: URL \"//user:xxxxx@broker.invalid/io/v1/ask\" has no scheme"},
      {"http://user:s3cret@127.0.0.1:1",
       "GET",
       "/a b",
       {},
       "invalid URL \"http://user:xxxxx@127.0.0.1:1/a b\": "},
      {broker_.url(),
       "POST",
       "/x",
       {{"X-Bad", "a\r\nX-Injected: 1"}},
       "backend: POST /x: invalid header field value for \"X-Bad\""},
      {broker_.url(),
       "POST",
       "/x",
       {{"Bad Name", "v"}},
       "backend: POST /x: invalid header field name \"Bad Name\""},
      {"http://127.0.0.1:" + std::to_string(closed_port), "GET", "/x", {}, "backend: GET /x: "},
      {"ftp://127.0.0.1:" + std::to_string(broker_.port()), "GET", "/x", {}, "backend: GET /x: "},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.base);
    // Bounded, so that a call that hangs fails here with a deadline error.
    auto got =
        Call(*client, c.method, c.path, {}, c.headers, "", Context::WithTimeout(Context::Background(), 10s));
    const std::string& msg = got.error().message();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(StartsWith(msg, c.want)) << msg;
      EXPECT_EQ(msg.find("context"), std::string::npos) << msg;
      EXPECT_GT(msg.size(), c.want.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
  EXPECT_TRUE(broker_.requests().empty())
      << broker_.requests().front().method << " " << broker_.requests().front().target;
}

// A password in the broker's URL or a proxy's goes with the request, and into
// no error text: libcurl's own texts may quote a proxy setting as written.
TEST_F(ClientTest, SendsPasswordsButShowsNone) {
  const std::string with_password = "http://user:s3cret@" + broker_.url().substr(7);
  ASSERT_TRUE(Call(*NewClient(with_password), "GET", "/x").ok());
  EXPECT_EQ(broker_.requests().back().headers["Authorization"], "Basic dXNlcjpzM2NyZXQ=");  // user:s3cret

  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::string proxy;  // HTTP_PROXY
    std::string base;
    std::string shown;  // what the error text shows of the setting, if anything
  } cases[] = {
      {"", "http://user:s3cret@" + closed, ""},
      {"http://u:s3cret@" + closed + "/", broker_.url(), ""},
      {"http://u:s3cret@127.0.0.1:99999/", broker_.url(), "'http://u:xxxxx@127.0.0.1:99999/'"},
      {"u:s3cret@bad host:9", broker_.url(), "'u:xxxxx@bad host:9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.base);
    ScopedEnv env({{"HTTP_PROXY", c.proxy}});
    auto got = Call(*NewClient(c.base), "GET", "/x");
    const std::string& msg = got.error().message();
    EXPECT_TRUE(StartsWith(msg, "backend: GET /x: ")) << msg;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.shown), std::string::npos) << msg;
  }
}

// A broker that stalls before its answer or inside its body, against both
// limits: the context's deadline and Config.Timeout.
TEST_F(ClientTest, DeadlinesEndTheCallWithTheStepInTheMessage) {
  enum Stall { kNoAnswer, kHalfBody };
  struct Case {
    Stall stall;
    bool client_timeout;  // Config.Timeout rather than the context's deadline
    std::string want;     // the error text, or its start when it ends in ": "
  } cases[] = {
      {kNoAnswer, false, "backend: POST /x: context deadline exceeded"},
      {kHalfBody, false, "backend: read body: context deadline exceeded"},
      {kNoAnswer, true, "backend: POST /x: "},
      {kHalfBody, true, "backend: read body: "},
  };
  for (const auto& c : cases) {
    RawBroker server([&](RawBroker& b, int fd) {
      if (!b.ReadRequest(fd)) return;
      if (c.stall == kHalfBody) {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\"");
      }
      b.WaitClosed(fd);
    });
    // Long enough, with half a body, for its first bytes to arrive first on a
    // busy machine.
    std::chrono::milliseconds limit = c.stall == kHalfBody ? 1000ms : 300ms;
    auto client = NewClient(server.url(), {}, c.client_timeout ? limit : 0ms);
    auto ctx = Context::WithTimeout(Context::Background(), c.client_timeout ? 20s : limit);
    auto got = Call(*client, "POST", "/x", {}, {}, "{}", ctx);
    const std::string& msg = got.error().message();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(StartsWith(msg, c.want)) << msg;
      EXPECT_EQ(msg.find("context"), std::string::npos) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
      EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded()));
    }
  }
}

TEST_F(ClientTest, CancellingEndsAWaitingCallAtOnce) {
  Event got_request, closed;
  RawBroker server([&](RawBroker& b, int fd) {
    if (!b.ReadRequest(fd)) return;
    got_request.Notify();
    b.WaitClosed(fd);
    closed.Notify();
  });
  auto client = NewClient(server.url());
  auto ctx = Context::WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&] { return Call(*client, "POST", "/x", {}, {}, "{}", ctx); });
  ASSERT_TRUE(got_request.WaitFor(10s));
  ctx->Cancel();
  ASSERT_EQ(call.wait_for(1s), std::future_status::ready) << "the call outlived its context";
  auto got = call.get();
  EXPECT_EQ(got.error().message(), "backend: POST /x: context canceled");
  EXPECT_TRUE(got.error().Is(ErrCanceled()));
  EXPECT_TRUE(closed.WaitFor(10s)) << "the abandoned request's connection stayed open";

  // Already cancelled: nothing is sent.
  got = Call(*client, "GET", "/y", {}, {}, "", ctx);
  EXPECT_EQ(got.error().message(), "backend: GET /y: context canceled");
}

// On one transfer loop, as on several (the calls spread over them, some
// driving a loop themselves, some handed to one).
TEST_F(ClientTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  broker_.Handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content("{\"path\":\"" + req.path + "\",\"body\":" + req.body + "}", "application/json");
  });
  for (int loops : {1, 4}) {
    SCOPED_TRACE(std::to_string(loops) + " loops");
    auto client = NewClient(broker_.url(), {}, {}, loops);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 4; ++j) {
          std::string id = std::to_string(i) + "-" + std::to_string(j);
          auto got = Call(*client, "POST", "/c/" + id, {}, {}, "\"" + id + "\"");
          EXPECT_EQ(got.ok() ? *got : got.error().message(),
                    "{\"path\":\"/c/" + id + "\",\"body\":\"" + id + "\"}");
        }
      });
    }
    for (auto& t : threads) t.join();
  }
}

// Bytes a broker sends on a connection between calls (an answer sent twice,
// a stray line after a body, a 408 for an idle connection) answer nothing:
// read as the next call's answer, they would give every later call on that
// connection the answer to the call before it, whoever made it. The next
// call goes out on a new connection instead.
TEST_F(ClientTest, BytesSentOnAnIdleConnectionAnswerNoCall) {
  const std::string strays[] = {
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
      "20\r\n\r\n{\"status\":\"unasked\"}",
      "\r\n",
      "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& stray : strays) {
    SCOPED_TRACE(stray);
    std::atomic<int> answered{0};
    Event stray_sent;
    // Each request is answered with its number; the first connection sends
    // the stray bytes once its first answer is out, while it is idle.
    RawBroker server([&](RawBroker& b, int fd) {
      for (bool first = true; b.ReadRequest(fd); first = false) {
        const std::string body = "{\"answer\":" + std::to_string(++answered) + "}";
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body)) {
          return;
        }
        if (first && answered == 1) {
          std::this_thread::sleep_for(50ms);  // apart from the answer, as the client has read it
          SendAll(fd, stray);
          stray_sent.Notify();
        }
      }
    });
    auto client = NewClient(server.url());
    auto got = Call(*client, "POST", "/a", {}, {}, "1");
    EXPECT_EQ(got.ok() ? *got : got.error().message(), R"({"answer":1})");
    ASSERT_TRUE(stray_sent.WaitFor(10s));
    std::this_thread::sleep_for(50ms);  // the bytes reach the client's socket
    for (int i = 2; i <= 4; ++i) {
      got = Call(*client, "POST", "/a", {}, {}, std::to_string(i));
      EXPECT_EQ(got.ok() ? *got : got.error().message(), "{\"answer\":" + std::to_string(i) + "}");
    }
  }
}

// A TLS and HTTP/2 front (nghttpx) before the broker stub, with a certificate
// made for 127.0.0.1 at test time.
class ClientTlsTest : public ClientTest {
 protected:
  void SetUp() override {
    if (std::string missing = TlsFront::Missing(); !missing.empty()) GTEST_SKIP() << missing;
    front_ = std::make_unique<TlsFront>(
        dir_, broker_.port(),
        std::vector<std::string>{"--accesslog-file=" + dir_ / "access.log",
                                 "--accesslog-format=$remote_port $alpn $status $path"});
    front_port_ = front_->port();
  }

  std::string FrontURL() const { return "https://127.0.0.1:" + std::to_string(front_port_); }
  std::vector<std::string> AccessLog() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileOrEmpty(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  std::unique_ptr<TlsFront> front_;
  int front_port_ = 0;
};

// The calls of one loop share its HTTP/2 connection: 64 calls at once on 4
// loops open 4 connections, one more at most where two calls of a loop race
// for the first.
TEST_F(ClientTlsTest, ConcurrentCallsShareOneHttp2ConnectionPerLoop) {
  broker_.Handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content("{\"path\":\"" + req.path + "\"}", "application/json");
  });
  ScopedEnv trust({{"SSL_CERT_FILE", dir_ / "cert.pem"}});
  constexpr int kLoops = 4;
  auto client = NewClient(FrontURL() + "/io.orvel.wayfern", {}, {}, kLoops);
  constexpr int kCalls = 64;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      std::string path = "/v1/ask/" + std::to_string(i);
      auto got = Call(*client, "POST", path, {}, {}, "{}");
      EXPECT_EQ(got.ok() ? *got : got.error().message(), "{\"path\":\"/io.orvel.wayfern" + path + "\"}");
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitUntil([&] { return AccessLog().size() >= kCalls; })) << AccessLog().size() << " logged";
  std::set<std::string> ports;
  for (const auto& line : AccessLog()) {
    std::istringstream fields(line);
    std::string port, alpn;
    fields >> port >> alpn;
    ports.insert(port);
    EXPECT_EQ(alpn, "h2") << line;
  }
  EXPECT_LE(ports.size(), kLoops + 1u) << "connections opened for " << kCalls << " calls";
}

// A body and an answer each several times libcurl's buffers for one
// transfer, both ways through HTTP/1.1 and through TLS with HTTP/2: every
// byte arrives, in order, on either side.
TEST_F(ClientTlsTest, CarriesBodiesAndAnswersLargerThanItsBuffers) {
  broker_.Echo();
  std::string body = "[";
  for (int i = 0; body.size() < 1'200'000; ++i) body += "\"item " + std::to_string(i) + "\",";
  body += "0]";
  ScopedEnv trust({{"SSL_CERT_FILE", dir_ / "cert.pem"}});
  for (const std::string& base : {broker_.url(), FrontURL()}) {
    auto client = NewClient(base);
    for (int call = 0; call < 2; ++call) {  // and again on the reused handle and connection
      auto got = Call(*client, "POST", "/echo", {}, {}, body);
      ASSERT_TRUE(got.ok()) << base << ": " << got.error().message();
      EXPECT_TRUE(*got == body) << base << ": " << got->size() << " of " << body.size() << " bytes came back";
      EXPECT_TRUE(broker_.requests().back().body == body) << base << ": the broker got another body";
    }
  }
}

TEST_F(ClientTlsTest, RefusesACertificateItDoesNotTrustOrThatNamesAnotherHost) {
  const struct {
    const char* name;
    std::string trusted;  // SSL_CERT_FILE, or empty for the system's store
    std::string url;
    std::string reason;  // in libcurl's error text
  } cases[] = {
      {"self-signed, not trusted", "", FrontURL(), "certificate"},
      // The certificate names 127.0.0.1 only.
      {"trusted, for another host", dir_ / "cert.pem", "https://localhost:" + std::to_string(front_port_),
       "localhost"},
  };
  for (const auto& c : cases) {
    ScopedEnv trust({{"SSL_CERT_FILE", c.trusted}});
    auto client = NewClient(c.url);
    auto got = Call(*client, "GET", "/x");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(StartsWith(got.error().message(), "backend: GET /x: "))
        << c.name << ": " << got.error().message();
    EXPECT_NE(got.error().message().find(c.reason), std::string::npos)
        << c.name << ": " << got.error().message();
  }
  EXPECT_TRUE(broker_.requests().empty());
}

// tinyproxy on a free port, allowed to tunnel to `connect_port`.
std::unique_ptr<Process> StartProxy(const TempDir& dir, int connect_port, int* port) {
  std::string tinyproxy = FindProgram("tinyproxy");
  return StartServer(
      [&](int p) {
        std::ofstream conf(dir / "tinyproxy.conf");
        conf << "Port " << p << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << dir / "tinyproxy.log"
             << "\"\nLogLevel Info\nMaxClients 16\nAllow 127.0.0.1\nConnectPort 443\nConnectPort "
             << connect_port << "\n";
        return std::vector<std::string>{tinyproxy, "-d", "-c", dir / "tinyproxy.conf"};
      },
      dir / "tinyproxy.out", port);
}

TEST_F(ClientTest, TakesTheProxyFromTheEnvironment) {
  if (FindProgram("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed";
  TempDir dir;
  int proxy_port = 0;
  auto proxy = StartProxy(dir, broker_.port(), &proxy_port);
  ASSERT_NE(proxy, nullptr) << ReadFileOrEmpty(dir / "tinyproxy.out");
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  auto proxied = [&](const std::string& path) {
    return ReadFileOrEmpty(dir / "tinyproxy.log").find("GET " + broker_.url() + path + " ") !=
           std::string::npos;
  };

  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string path;
    bool want_proxied;
  } cases[] = {
      {{{"HTTP_PROXY", proxy_url}}, "/upper", true},
      {{{"http_proxy", proxy_url}}, "/lower", true},
      {{{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, "/bypassed", false},
      {{{"HTTPS_PROXY", proxy_url}}, "/other-scheme", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    auto client = NewClient(broker_.url());
    auto got = Call(*client, "GET", c.path);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
    // tinyproxy logs a request before it forwards it.
    EXPECT_EQ(proxied(c.path), c.want_proxied) << c.path;
  }
  EXPECT_EQ(broker_.requests().size(), std::size(cases));
}

TEST_F(ClientTlsTest, TunnelsHttpsThroughTheProxy) {
  if (FindProgram("tinyproxy").empty()) GTEST_SKIP() << "tinyproxy is not installed";
  int proxy_port = 0;
  auto proxy = StartProxy(dir_, front_port_, &proxy_port);
  ASSERT_NE(proxy, nullptr) << ReadFileOrEmpty(dir_ / "tinyproxy.out");
  ScopedEnv env({{"https_proxy", "http://127.0.0.1:" + std::to_string(proxy_port)},
                 {"SSL_CERT_FILE", dir_ / "cert.pem"}});
  auto client = NewClient(FrontURL());
  auto got = Call(*client, "POST", "/v1/ask", {}, {}, "{}");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "{}");
  std::string log = ReadFileOrEmpty(dir_ / "tinyproxy.log");
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(front_port_)), std::string::npos) << log;
}

}  // namespace
}  // namespace wayfern::backend
