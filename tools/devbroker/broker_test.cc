#include "devbroker/broker.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/identity.h"
#include "backend/signer.h"
#include "base/base64.h"

namespace wayfern::devbroker {
namespace {

// Three cheatsheets on one site, told apart by one word of the task; the
// last one fails validation.
constexpr char kCatalog[] = R"({"sites": [{"site": "example.org", "surfaces": [{"cheatsheets": [
  {"title": "A", "keywords": ["alpha"], "steps": [{"action": "a"}]},
  {"title": "B", "keywords": ["beta"], "steps": [{"action": "b"}]},
  {"title": "C", "keywords": ["gamma"], "steps": [{"action": "c"}]},
  {"title": "Bad", "keywords": ["broken"], "invalid": true}
]}]}]})";

// A caller whose key is made from one repeated byte, signing with the time
// of the test's clock.
struct Caller {
  Caller(char seed, const int64_t* clock) {
    std::string text = base64::Encode(std::string(32, seed), base64::Padding::kPadded);
    backend::PrivateKey key = *backend::toPrivateKey(*backend::decodeKey(text), "test");
    sign = *backend::NewSigner(key, [clock] { return *clock; });
  }
  backend::Signer sign;
};

class BrokerTest : public ::testing::Test {
 protected:
  Answer Ask(Broker& broker, const Caller& caller, const std::string& word) {
    Request req{"POST", "/io.orvel.wayfern/v1/ask", {}, R"({"site":"example.org","task":")" + word + "\"}"};
    req.headers = caller.sign({req.method, req.path, req.body});
    return broker.Handle(req, now_);
  }

  int64_t now_ = 1'700'000'000;
  Caller alice_{'a', &now_}, bob_{'b', &now_}, carol_{'c', &now_};
};

TEST_F(BrokerTest, NewCheatsheetsAreLimitedPerCallerAndKnownOnesStillAnswer) {
  Options options;
  options.new_per_minute = 1;
  Broker broker(*ParseCatalog(kCatalog), options);
  const int64_t t0 = now_;
  struct Step {
    int64_t at;  // seconds after the first ask
    const Caller* caller;
    std::string word;
    std::string status;
    int retry_after = 0;  // for rate_limited
  } steps[] = {
      {0, &alice_, "alpha", "ok"},
      {10, &alice_, "beta", "rate_limited", 50},
      {10, &alice_, "alpha", "ok"},  // known now
      {10, &bob_, "beta", "ok"},     // a budget of his own
      {20, &alice_, "beta", "ok"},   // known since bob had it
      {59, &alice_, "gamma", "rate_limited", 1},
      {60, &alice_, "gamma", "ok"},  // the first ask is a minute old, and this one counts
      {61, &alice_, "broken", "rate_limited", 59},
      // An invalid cheatsheet is synthesised, and so counted, on every ask.
      {60, &carol_, "broken", "synth_invalid"},
      {61, &carol_, "broken", "rate_limited", 59},
      {121, &carol_, "broken", "synth_invalid"},
  };
  for (const Step& s : steps) {
    now_ = t0 + s.at;
    Answer a = Ask(broker, *s.caller, s.word);
    std::string where = std::to_string(s.at) + " " + s.word;
    EXPECT_EQ(a.status, 200) << where;
    EXPECT_TRUE(a.body.starts_with("{\"status\":\"" + s.status + "\"")) << where << ": " << a.body;
    EXPECT_TRUE(a.verdict.starts_with(s.status)) << a.verdict;
    if (s.status == "rate_limited") {
      EXPECT_TRUE(a.body.starts_with(R"({"status":"rate_limited","error":{"message":"new cheatsheets are)"))
          << a.body;
      EXPECT_TRUE(a.body.ends_with(",\"retry_after\":" + std::to_string(s.retry_after) + "}}")) << a.body;
    }
    if (s.status == "synth_invalid") {
      EXPECT_TRUE(a.body.starts_with(R"({"status":"synth_invalid","error":{"message":"the cheatsheet )"))
          << a.body;
      EXPECT_TRUE(a.body.ends_with("\"}}")) << a.body;
    }
  }
}

TEST_F(BrokerTest, WithoutABudgetNothingIsRateLimited) {
  Broker broker(*ParseCatalog(kCatalog), Options());
  for (const char* word : {"alpha", "beta", "gamma", "alpha"}) {
    EXPECT_TRUE(Ask(broker, alice_, word).body.starts_with(R"({"status":"ok")")) << word;
  }
  EXPECT_TRUE(Ask(broker, alice_, "broken").body.starts_with(R"({"status":"synth_invalid")"));
}

TEST_F(BrokerTest, AnswersServiceUnavailableWhenToldTo) {
  Options options;
  options.unavailable_every = 2;
  options.retry_after_seconds = 7;
  options.unavailable_until = now_ + 5;
  Broker broker(*ParseCatalog(kCatalog), options);
  const int64_t t0 = now_;
  struct Case {
    int64_t at;
    int status;
    std::string retry_after;  // "" for none
  } cases[] = {
      // The first five seconds, every request; the seconds left to wait.
      {0, 503, "5"},
      {4, 503, "1"},
      // Then every second request, counting from the first of all.
      {5, 200, ""},
      {5, 503, "7"},
      {6, 200, ""},
      {6, 503, "7"},
  };
  for (const Case& c : cases) {
    now_ = t0 + c.at;
    Answer a = Ask(broker, alice_, "alpha");
    EXPECT_EQ(a.status, c.status) << c.at;
    auto header = a.headers.find("Retry-After");
    EXPECT_EQ(header == a.headers.end() ? "" : header->second, c.retry_after) << c.at;
    if (c.status == 503) {
      EXPECT_TRUE(a.body.starts_with(R"({"error":"unavailable","message":"the broker is unavailable )")) << a.body;
      EXPECT_NE(a.verdict.find("Retry-After " + c.retry_after), std::string::npos) << a.verdict;
    }
  }

  // Any request counts, signed or not, and is refused before it is checked.
  Answer unsigned_request = broker.Handle({"GET", "/", {}, ""}, now_);
  Answer next = broker.Handle({"GET", "/", {}, ""}, now_);
  EXPECT_EQ(unsigned_request.status, 401);
  EXPECT_EQ(next.status, 503);
}

// A client that signs with a fresh key each time must not grow the broker
// without bound: it keeps the most recent callers and the most recent ids of
// each, and one pushed out starts afresh.
TEST_F(BrokerTest, RemembersTheMostRecentCallersAndIdsOnly) {
  Options options;
  options.new_per_minute = 1;
  options.max_callers = 2;
  options.max_ids_per_caller = 2;
  Broker broker(*ParseCatalog(kCatalog), options);
  auto id_of = [](const Answer& a) {
    size_t at = a.body.find("\"id\":\"");
    return at == std::string::npos ? std::string() : a.body.substr(at + 6, 36);
  };
  auto report = [&](const Caller& caller, const std::string& id) {
    Request req{"POST", "/io.orvel.wayfern/v1/outcomes", {}, R"({"envelope_id":")" + id + R"(","success":true})"};
    req.headers = caller.sign({req.method, req.path, req.body});
    return broker.Handle(req, now_).status;
  };

  // Ids: the two most recent of a caller are known, an older one is not.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(id_of(Ask(broker, alice_, "alpha")));
  ASSERT_EQ(ids[2].size(), 36u);
  EXPECT_EQ(report(alice_, ids[0]), 404);
  EXPECT_EQ(report(alice_, ids[1]), 201);
  EXPECT_EQ(report(alice_, ids[2]), 201);

  // Callers: alice has spent her budget of new cheatsheets; a third caller
  // pushes the least recently seen one (alice) out, with her ids and budget.
  EXPECT_TRUE(Ask(broker, alice_, "beta").body.starts_with(R"({"status":"rate_limited")"));
  EXPECT_TRUE(Ask(broker, bob_, "alpha").body.starts_with(R"({"status":"ok")"));
  EXPECT_TRUE(Ask(broker, carol_, "alpha").body.starts_with(R"({"status":"ok")"));
  EXPECT_EQ(report(alice_, ids[2]), 404);
  EXPECT_TRUE(Ask(broker, alice_, "beta").body.starts_with(R"({"status":"ok")"));
  EXPECT_EQ(broker.Summary(), "6 ids issued, 2 outcomes recorded (2 successes)");
}

}  // namespace
}  // namespace wayfern::devbroker
