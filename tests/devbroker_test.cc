// wayfern-devbroker as its users run it: requests signed here, the answers
// of its catalog, its checks of callers and signatures, the busy broker it
// plays on request, and its start-up errors.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "backend/signer.h"
#include "support/caller.h"
#include "support/json_lookup.h"
#include "support/process.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"
#include "support/tool_programs.h"

namespace wayfern::test {
namespace {

// A status of -1 means no HTTP answer came at all; body then holds httplib's error text, so a
// failed assertion that prints the body shows why.
struct Reply {
  int status = 0;
  std::string body;
  // Stays empty when the answer has no such header, so comparing with "" checks that none was
  // sent.
  std::string retry_after = "";  // the Retry-After header
};

// One request signed by `sign` over `signed_path` and `signed_body`, sent to
// `path` with `body`.
Reply Send(const std::string& url, const backend::Signer& sign, const std::string& path,
           const std::string& body, std::optional<std::string> signed_path = std::nullopt,
           std::optional<std::string> signed_body = std::nullopt) {
  httplib::Headers headers;
  // What is signed and what is sent can differ: each signed_ argument falls back to the sent
  // value, and a test passes one only to make the two disagree.
  std::string sb = signed_body.value_or(body);
  // An empty body is given to the signer as no body at all, not as an empty string.
  for (const auto& [k, v] :
       sign({"POST", signed_path.value_or(path), sb.empty() ? std::nullopt : std::optional(sb)})) {
    headers.emplace(k, v);
  }
  // Each call makes its own client, so no connection is carried over from one request to the next.
  httplib::Client cli(url);
  httplib::Result res = cli.Post(path, headers, body, "application/json");
  if (!res) return {-1, httplib::to_string(res.error())};
  return {res->status, res->body, res->get_header_value("Retry-After")};
}

// Fixture for all the broker tests. gtest builds a new one for each test, so identities and files
// are not shared between them. dir_ must stay declared before the callers: members are built in
// order of declaration and destroyed in reverse, and both callers take the directory when they are
// constructed.
class BrokerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Caller alice_{dir_, "alice"}, bob_{dir_, "bob"};
  const std::string ask_ = "/io.orvel.wayfern/v1/ask", outcomes_ = "/io.orvel.wayfern/v1/outcomes";
};

TEST_F(BrokerTest, AnswersAsksFromItsCatalog) {
  // Port 0 lets the system pick a free port; b.url() then gives the address to use.
  DevBroker b({"--listen", "127.0.0.1:0"});
  Reply r = Send(b.url(), alice_.sign, ask_,
                 R"({"site":"www.SEC.gov","task":"Find Apple's latest 10-K","variants":{"locale":"en-US"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(r.body, "status"), "ok");
  // The form of a version 4 UUID: the third group starts with 4, and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      Str(r.body, "id"), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << r.body;
  // The template keeps its {company} placeholder; the text for that name comes separately, under
  // slots.
  EXPECT_NE(Str(r.body, "shortcut.template").find("company={company}"), std::string::npos) << r.body;
  EXPECT_FALSE(Str(r.body, "shortcut.slots.company").empty());
  EXPECT_FALSE(At(r.body, "ui_procedure.steps").empty());
  // logged_out was not in the request, so it is the broker's default, reported next to the locale
  // that was. The comparison is of JSON text, so key order and spacing count.
  EXPECT_EQ(At(r.body, "variants_assumed"), R"({"auth_state":"logged_out","locale":"en-US"})");

  // Steps carry their flags; an explicit auth_state is kept.
  r = Send(
      b.url(), alice_.sign, ask_,
      R"({"site":"github.com","scopeHint":"/settings","task":"delete my repository","variants":{"auth_state":"logged_in","role":"owner"}})");
  EXPECT_EQ(Str(r.body, "status"), "ok") << r.body;
  // The closing brace in the pattern requires the flag to be the last member of its step.
  EXPECT_NE(r.body.find(R"("requires_user_input":true})"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("irreversible":true})"), std::string::npos) << r.body;
  EXPECT_EQ(At(r.body, "variants_assumed"), R"({"auth_state":"logged_in","role":"owner"})");

  // These all come back as HTTP 200, with the result in the status member. The github.com task
  // needs a scope: none given, or one that matches nothing such as /wiki, is ambiguous, while
  // /actions settles it either as part of the site or as scopeHint.
  struct Case {
    std::string body, status;
  } cases[] = {
      {R"({"site":"example.invalid","task":"anything"})", "site_not_supported"},
      {R"({"site":"github.com","task":"show the failed logs"})", "ambiguous_scope"},
      {R"({"site":"github.com","task":"show the failed logs","scopeHint":"/wiki"})", "ambiguous_scope"},
      {R"({"site":"github.com/actions","task":"show the failed logs"})", "ok"},
      {R"({"site":"github.com","task":"show the failed logs","scopeHint":"/actions"})", "ok"},
      {R"({"site":"sec.gov","task":"what is the weather"})", "no_useful_data"},
  };
  for (const Case& c : cases) {
    r = Send(b.url(), alice_.sign, ask_, c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(Str(r.body, "status"), c.status) << c.body << " -> " << r.body;
    // An id is present exactly when the status is ok, since only a real answer can have an outcome
    // reported on it.
    EXPECT_EQ(At(r.body, "id").empty(), c.status != "ok") << r.body;
    if (c.status != "ok") {
      EXPECT_FALSE(Str(r.body, "error.message").empty()) << r.body;
    }
  }
  // An ambiguous answer lists the scopes to choose from, so the caller can ask again with one of
  // them as scopeHint.
  r = Send(b.url(), alice_.sign, ask_, R"({"site":"github.com","task":"re-run failed jobs"})");
  // The last literal uses x as its delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(At(r.body, "error.scope_options"),
            R"([{"pattern":"/actions","description":"GitHub Actions: workflow runs and their logs"},)"
            R"({"pattern":"/issues","description":"Issues of a repository"},)"
            R"x({"pattern":"/settings","description":"Repository settings (needs admin rights)"}])x");

  // Malformed requests get 400, unlike the 200 of a well-formed question without an answer. In
  // turn: not an object, no site, a site with a URL scheme, and variants that are not an object.
  for (const std::string& bad : {std::string("[1]"), std::string(R"({"task":"x"})"),
                                 std::string(R"({"site":"https://sec.gov","task":"10-K"})"),
                                 std::string(R"({"site":"sec.gov","task":"10-K","variants":"logged_in"})")}) {
    r = Send(b.url(), alice_.sign, ask_, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Str(r.body, "error"), "bad_request") << r.body;
  }
}

TEST_F(BrokerTest, TakesOutcomesOnlyForIdsItIssuedToTheCaller) {
  DevBroker b;
  // The ask must come first, as an outcome is accepted only for an id that this broker issued.
  Reply ask = Send(b.url(), alice_.sign, ask_, R"({"site":"arxiv.org","task":"latest papers in cs.LG"})");
  std::string id = Str(ask.body, "id");
  // Stops here if there is no id, because the bodies and log lines below are built from it.
  ASSERT_FALSE(id.empty()) << ask.body;

  Reply r =
      Send(b.url(), alice_.sign, outcomes_,
           R"({"envelope_id":")" + id + R"(","success":false,"evidence":{"what_happened":"step 2 moved"}})");
  EXPECT_EQ(r.status, 201) << r.body;
  std::string outcome_id = Str(r.body, "id");
  // 32 hex digits and 4 hyphens make 36 characters. The outcome gets an id of its own, distinct
  // from the envelope's.
  EXPECT_EQ(outcome_id.size(), 36u) << r.body;
  EXPECT_NE(outcome_id, id);

  // An id that was never issued and one issued to somebody else get the same status and error
  // code. The three bad requests are a missing envelope_id, a success that is a string rather than
  // a boolean, and an empty body.
  struct Case {
    const Caller* caller;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&alice_, R"({"envelope_id":"00000000-0000-4000-8000-000000000000","success":true})", 404,
       "unknown_envelope"},
      {&bob_, R"({"envelope_id":")" + id + R"(","success":true})", 404, "unknown_envelope"},
      {&alice_, R"({"success":true})", 400, "bad_request"},
      {&alice_, R"({"envelope_id":")" + id + R"(","success":"yes"})", 400, "bad_request"},
      {&alice_, "", 400, "bad_request"},
  };
  for (const Case& c : cases) {
    r = Send(b.url(), c.caller->sign, outcomes_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Str(r.body, "error"), c.error) << r.body;
  }

  // The broker is stopped and waited for before its log is read, so that the closing tally is in
  // it. The exit status of 0 shows that SIGTERM is handled as a normal stop.
  b.proc().Signal(SIGTERM);
  EXPECT_EQ(b.proc().Wait(), 0);
  std::string log = b.proc().Stderr();
  EXPECT_NE(log.find("POST " + outcomes_ + " caller=" + alice_.id + " 201 recorded " + outcome_id + " for " +
                     id + R"( failure evidence {"what_happened":"step 2 moved"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST " + outcomes_ + " caller=" + bob_.id + " 404 "), std::string::npos) << log;
  // Of the six outcomes posted, only the first was accepted, and it said success false: hence 1
  // recorded and 0 successes.
  EXPECT_NE(log.find("stopped; 1 ids issued, 1 outcomes recorded (0 successes)"), std::string::npos) << log;
}

TEST_F(BrokerTest, RejectsRequestsWhoseSignatureDoesNotHold) {
  DevBroker b;
  const std::string body = R"({"site":"sec.gov","task":"latest 10-K"})";
  // The broker allows 300 s either way, to the second. The offsets keep 10 s
  // from that edge: a second that ticks between signing and checking must not
  // move a case across it.
  Caller past(dir_, "alice", -310), late_but_fine(dir_, "alice", -290), future(dir_, "alice", 310);
  // The requests are sent while this table is being built, so the loop below only compares
  // replies. The signature covers the decoded path: %73 is "s", so a%73k signed as "ask" holds,
  // while the same path signed as it was sent does not.
  struct Case {
    std::string name;
    Reply reply;
    int status;
    std::string message;
  } cases[] = {
      {"good", Send(b.url(), alice_.sign, ask_, body), 200, ""},
      {"escaped path, signed decoded", Send(b.url(), alice_.sign, "/io.orvel.wayfern/v1/a%73k", body, ask_),
       200, ""},
      {"tampered body", Send(b.url(), alice_.sign, ask_, body, std::nullopt, R"({"site":"sec.gov"})"), 401,
       "bad signature"},
      {"empty body signed as some", Send(b.url(), alice_.sign, ask_, "", std::nullopt, "{}"), 401,
       "bad signature"},
      {"wrong path", Send(b.url(), alice_.sign, outcomes_, body, ask_), 401, "bad signature"},
      {"escaped path signed as sent", Send(b.url(), alice_.sign, "/io.orvel.wayfern/v1/a%73k", body), 401,
       "bad signature"},
      {"within the skew", Send(b.url(), late_but_fine.sign, ask_, body), 200, ""},
      {"stale", Send(b.url(), past.sign, ask_, body), 401, "stale timestamp"},
      {"from the future", Send(b.url(), future.sign, ask_, body), 401, "stale timestamp"},
      {"unsigned",
       Send(
           b.url(), [](const auto&) { return backend::HeaderMap(); }, ask_, body),
       401, "missing X-Orvel-Caller header"},
      {"another caller's key",
       Send(
           b.url(),
           [&](const auto& parts) {
             // The signature is made with alice's key and only the caller header is then swapped,
             // so it is checked against bob's key and fails.
             backend::HeaderMap h = alice_.sign(parts);
             h["X-Orvel-Caller"] = bob_.id;
             return h;
           },
           ask_, body),
       401, "bad signature"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name << ": " << c.reply.body;
    // A refusal is compared as a whole body, so the reason must match exactly; the empty messages
    // of the 200 cases are not looked at.
    if (c.status == 401) {
      EXPECT_EQ(c.reply.body, R"({"error":"unauthorized","message":")" + c.message + "\"}") << c.name;
    }
  }
  // past and future are made under the name alice in the same directory, so their refusals are
  // logged under alice_.id.
  EXPECT_TRUE(b.proc().WaitForStderr("POST " + ask_ + " caller=" + alice_.id + " 401 stale timestamp\n"))
      << b.proc().Stderr();
}

TEST_F(BrokerTest, AllowsOnlyListedCallersWhenGivenAList) {
  // Bob's in the padded form of his identity file's public_key.
  const std::string bob_padded = Str(ReadFileOrEmpty(dir_ / "bob.json"), "public_key");
  // A caller value is 43 characters of base64; the one "=" pads it to 44, a multiple of four. This
  // check makes sure that the file below really tests the padded form.
  ASSERT_EQ(bob_padded, bob_.id + "=");
  // The list file has a comment, a blank line and spaces around the value, and all of these must
  // be tolerated.
  WriteFileOrDie(dir_ / "allowed", "# the team\n\n  " + bob_padded + "  \n");
  Caller carol(dir_, "carol");
  // The two options add up: alice comes from the flag and bob from the file, while carol is in
  // neither.
  DevBroker b({"--allow", alice_.id, "--allow-file", dir_ / "allowed"});
  const std::string body = R"({"site":"sec.gov","task":"latest 10-K"})";
  EXPECT_EQ(Send(b.url(), alice_.sign, ask_, body).status, 200);
  EXPECT_EQ(Send(b.url(), bob_.sign, ask_, body).status, 200);
  // Carol signs correctly, so the list alone is what turns her away.
  Reply r = Send(b.url(), carol.sign, ask_, body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"unauthorized","message":"caller not allowed"})");
  EXPECT_TRUE(b.proc().WaitForStderr("caller=" + carol.id + " 401 caller not allowed\n"));
}

TEST_F(BrokerTest, ServesAGivenCatalogUnderAGivenPrefix) {
  // The step has no number here; the broker adds "step":1 in its answer below.
  WriteFileOrDie(dir_ / "catalog.json", R"({"sites":[{"site":"intranet.test","surfaces":[{"cheatsheets":[
    {"title":"Holiday request","keywords":["holiday"],"steps":[{"action":"Submit","irreversible":true}]}]}]}]})");
  // 20 s behind is within the usual 300 s but beyond the 10 s that --max-skew sets, so its 401
  // shows that the option took effect.
  Caller past(dir_, "alice", -20);
  // The slash at the end of /p/ must not be doubled: the path served is /p/v1/ask.
  DevBroker b({"--catalog", dir_ / "catalog.json", "--prefix", "/p/", "--max-skew", "10"});
  Reply r = Send(b.url(), alice_.sign, "/p/v1/ask", R"({"site":"intranet.test","task":"book a holiday"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(At(r.body, "ui_procedure"), R"({"steps":[{"step":1,"action":"Submit","irreversible":true}]})");
  // A given catalog replaces the built-in one instead of adding to it, so sec.gov is now unknown.
  EXPECT_EQ(
      Str(Send(b.url(), alice_.sign, "/p/v1/ask", R"({"site":"sec.gov","task":"10-K"})").body, "status"),
      "site_not_supported");
  // The given prefix likewise replaces the default one, whose path is now 404.
  EXPECT_EQ(Send(b.url(), alice_.sign, ask_, R"({"site":"intranet.test","task":"holiday"})").status, 404);
  EXPECT_EQ(Send(b.url(), past.sign, "/p/v1/ask", R"({"site":"intranet.test","task":"holiday"})").status,
            401);

  httplib::Client cli(b.url());
  httplib::Headers h;
  // Send only posts, so this request is signed by hand, as a GET without a body. With a valid
  // signature, the 405 can only be about the method.
  for (const auto& [k, v] : alice_.sign({"GET", "/p/v1/ask", std::nullopt})) h.emplace(k, v);
  httplib::Result get = cli.Get("/p/v1/ask", h);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

TEST_F(BrokerTest, AnswersServiceUnavailableWithRetryAfter) {
  const std::string body = R"({"site":"sec.gov","task":"latest 10-K"})";
  DevBroker every({"--unavailable-every", "2", "--retry-after", "3"});
  std::vector<Reply> replies;
  // Requests are counted from 1 and i from 0, so the 2nd and 4th, at i = 1 and i = 3, are the ones
  // refused. Only those carry Retry-After.
  for (int i = 0; i < 4; ++i) replies.push_back(Send(every.url(), alice_.sign, ask_, body));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(replies[i].status, i % 2 ? 503 : 200) << i << ": " << replies[i].body;
    EXPECT_EQ(replies[i].retry_after, i % 2 ? "3" : "") << i;
  }
  EXPECT_EQ(replies[1].body,
            R"({"error":"unavailable","message":"the broker is unavailable for every 2nd request; )"
            R"x(retry once after 3 s (Retry-After)"})x");
  EXPECT_TRUE(every.proc().WaitForStderr("POST " + ask_ + " caller=" + alice_.id +
                                         " 503 unavailable for every 2nd request; Retry-After 3\n"))
      << every.proc().Stderr();

  // For a time from the start: Retry-After says how much of it is left.
  DevBroker starting({"--unavailable-for", "600"});
  Reply r = Send(starting.url(), alice_.sign, ask_, body);
  EXPECT_EQ(r.status, 503) << r.body;
  // Must stop the test, since std::stoi throws on an empty string.
  ASSERT_FALSE(r.retry_after.empty());
  // The exact number depends on how long start-up took, so only the range is checked: above 0 and
  // at most the 600 given.
  EXPECT_GT(std::stoi(r.retry_after), 0);
  EXPECT_LE(std::stoi(r.retry_after), 600);
}

// Whatever a peer puts in the path or the caller header is data: quoted
// with escapes in the log, and one request is one line, before any check.
TEST_F(BrokerTest, PeerValuesAreLoggedEscapedOneLinePerRequest) {
  DevBroker b({"--listen", "127.0.0.1:0"});
  // Written to a raw socket so that the bytes arrive just as spelled here. %0a decodes to a line
  // feed followed by text shaped like a new log entry, which would read as a separate record if it
  // were logged undecorated.
  EXPECT_NE(SendRaw(b.port(),
                    "GET /io.orvel.wayfern/v1/%1b%5d52%3bc%3baGVsbG8%3d%07%0a2026/12/16%2000:00:00%20forged "
                    "HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
            "");
  EXPECT_NE(SendRaw(b.port(),
                    "POST /io.orvel.wayfern/v1/ask HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "X-Orvel-Caller: \x1b]0;owned\x07\x1b[2J\xc2\x9b\r\nContent-Length: 0\r\nConnection: "
                    "close\r\n\r\n"),
            "");
  // Waits for the second request's line before the log is copied. The opening quote tells the two
  // apart, as the first request has no caller header and is logged as caller=- instead.
  ASSERT_TRUE(b.proc().WaitForStderr("caller=\"")) << b.proc().Stderr();
  const std::string log = b.proc().Stderr();
  EXPECT_NE(
      log.find(R"(GET "/io.orvel.wayfern/v1/\x1b]52;c;aGVsbG8=\x07\n2026/12/16 00:00:00 forged" caller=- )"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(POST /io.orvel.wayfern/v1/ask caller="\x1b]0;owned\x07\x1b[2J\u009b" 401 )"),
            std::string::npos)
      << log;
  size_t lines = 0;
  // unsigned char matters: with a signed char, bytes from 0x80 up would be negative and fail the
  // test against 0x20.
  for (unsigned char c : log) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "a raw control byte " << int{c} << " in\n" << log;
    lines += c == '\n';
  }
  EXPECT_EQ(lines, 3u) << "the start-up line and one line per request:\n" << log;
}

// The caller value of an identity file, as --allow takes it, without
// creating a file that is not there.
TEST_F(BrokerTest, PrintsTheCallerValueOfAnIdentityFile) {
  Process p({{DevbrokerPath(), "--print-caller", dir_ / "alice.json"}});
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_EQ(p.Stdout(), alice_.id + "\n");
  // Cutting at the length of the id drops the newline that ends the printed value. Alice's request
  // below then shows that the value works as an --allow argument.
  DevBroker b({"--allow", p.Stdout().substr(0, alice_.id.size())});
  EXPECT_EQ(Send(b.url(), alice_.sign, ask_, R"({"site":"sec.gov","task":"latest 10-K"})").status, 200);

  auto [status, err] = RunToEnd({{DevbrokerPath(), "--print-caller", dir_ / "nobody.json"}, {}, ""});
  EXPECT_EQ(status, 1);
  // The / binds tighter than the +, so the path is joined first and then put into the message.
  EXPECT_NE(err.find("identity " + dir_ / "nobody.json" + ": stat: No such file or directory"),
            std::string::npos)
      << err;
  EXPECT_FALSE(Exists(dir_ / "nobody.json"));
}

// Reads one answer's head and body (by Content-Length) within 10 s; what
// came when the connection closes or the time is up.
std::string ReadAnswer(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      // The header name is matched in exactly this spelling, and 16 is the length of
      // "Content-Length: ". Without the header the body counts as empty.
      size_t at = in.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
      // The 4 is the blank line's CR LF CR LF: with head at 100 and a length of 20, the answer is
      // complete at 124 bytes.
      if (in.size() >= head + 4 + length) return in;
    }
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait for more bytes. Zero means time ran out and a negative value
    // that poll failed; either way the caller gets what has arrived.
    if (poll(&p, 1, 10'000) <= 0) return in;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
}

// A second broker on a port one serves fails to start, and says why; a
// stopped broker serves nothing more, not even on a connection it kept open.
TEST_F(BrokerTest, OneBrokerPerPortAndAStoppedOneServesNoMore) {
  DevBroker b;
  // Names the port the first broker really got, so that the second one must collide with it.
  const std::string listen = "127.0.0.1:" + std::to_string(b.port());
  auto [status, err] = RunToEnd({{DevbrokerPath(), "--listen", listen}, {}, ""});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("wayfern-devbroker: cannot listen on " + listen + ": address in use\n"),
            std::string::npos)
      << err;

  // HTTP/1.1 keeps a connection open unless told otherwise, and this request has no Connection:
  // close. It is unsigned because a 401 is proof enough that the broker is serving.
  const std::string request =
      "POST /io.orvel.wayfern/v1/ask HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  // Opened and used before the signal, so that it is the connection left over when the broker
  // stops.
  int fd = ConnectLoopback(b.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, request));
  EXPECT_TRUE(ReadAnswer(fd).starts_with("HTTP/1.1 401 ")) << "served while running";
  b.proc().Signal(SIGTERM);
  // Once it takes no new connection, the one kept open gets no answer.
  bool refused = false;
  // Tries for about 5 s, 500 times with 10 ms between, until a new connection is refused. Probes
  // that still get through are closed at once.
  for (int i = 0; i < 500 && !refused; ++i) {
    int other = ConnectLoopback(b.port());
    refused = other < 0;
    if (other >= 0) close(other);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  // The result is ignored because the broker may already have closed its end, which is as good as
  // no answer: both silence and a 503 pass below.
  SendAll(fd, request);
  std::string late = ReadAnswer(fd);
  EXPECT_TRUE(late.empty() || late.starts_with("HTTP/1.1 503 ")) << late;
  close(fd);
  EXPECT_EQ(b.proc().Wait(), 0);
  EXPECT_NE(b.proc().Stderr().find("wayfern-devbroker: stopped"), std::string::npos) << b.proc().Stderr();
}

TEST_F(BrokerTest, StartUpErrors) {
  // This cheatsheet has no keywords, which the catalog check must report with its full path. The
  // same file later stands in for a certificate and key that cannot be loaded.
  WriteFileOrDie(dir_ / "bad.json",
                 R"({"sites":[{"site":"a.org","surfaces":[{"cheatsheets":[{"title":"t"}]}]}]})");
  WriteFileOrDie(dir_ / "allowed", "not-a-key\n");
  // Status 2 is for wrong options and values, including a bad line in the allow file and a file
  // above the size limit. Status 1 is for a catalog that cannot be opened or has the wrong shape,
  // and for a certificate that fails to load. The error text only has to occur somewhere in
  // stderr.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"--listen", "0.0.0.0:0"}, 2, "--listen takes a loopback address"},
      {{"--listen", "127.0.0.1"}, 2, "--listen wants HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, 2, "--listen port must be a number"},
      {{"--allow", "abc"}, 2, "--allow \"abc\" is not a caller value: 43 characters of base64"},
      {{"--replace"}, 2, "--replace goes with --record"},
      {{"--allow-file", dir_ / "allowed"}, 2, "line 1: not a caller value"},
      {{"--tls-cert", dir_ / "c.pem"}, 2, "--tls-cert and --tls-key go together"},
      {{"--max-skew", "-1"}, 2, "--max-skew must be a whole number"},
      {{"--new-per-minute", "x"}, 2, "--new-per-minute must be a whole number, not \"x\""},
      {{"--unavailable-every", "-2"}, 2, "--unavailable-every must be a whole number"},
      {{"--retry-after", "1.5"}, 2, "--retry-after must be a whole number of seconds"},
      {{"--unavailable-for", ""}, 2, "--unavailable-for must be a whole number of seconds"},
      {{"--prefix", "p"}, 2, "--prefix must start with /"},
      {{"extra"}, 2, "unexpected argument"},
      {{"--catalog", dir_ / "bad.json"}, 1, "sites[0].surfaces[0].cheatsheets[0].keywords: missing"},
      {{"--catalog", dir_ / "none.json"}, 1, "catalog " + dir_ / "none.json" + ": open: "},
      // Endless files are refused at a stated size, not read until memory runs out.
      {{"--catalog", "/dev/zero"}, 2, "--catalog /dev/zero: larger than 16 MiB, the most it reads"},
      {{"--allow-file", "/dev/zero"}, 2, "--allow-file /dev/zero: larger than 16 MiB, the most it reads"},
      {{"--tls-cert", dir_ / "bad.json", "--tls-key", dir_ / "bad.json"},
       1,
       "cannot load the TLS certificate"},
  };
  for (const Case& c : cases) {
    // Copied because the case is const and the program's path has to go in front of its arguments.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), DevbrokerPath());
    auto [status, err] = RunToEnd({args, {}, ""});
    EXPECT_EQ(status, c.status) << c.error;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace wayfern::test
