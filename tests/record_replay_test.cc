// wayfern-devbroker recording a real broker's answers and playing them back:
// the whole path wayfern-call -> wayfern-app -> --record -> a TLS front ->
// an upstream broker, then the same calls against --replay alone; many
// exchanges recorded at once; replay's own checks; misses forwarded.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backend/signer.h"
#include "support/app_process.h"
#include "support/caller.h"
#include "support/json_lookup.h"
#include "support/process.h"
#include "support/raw_broker.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"
#include "support/tls_front.h"
#include "support/tool_programs.h"
#include "support/wait.h"

namespace wayfern::test {
namespace {

using namespace std::chrono_literals;

const std::string kAsk = "/io.orvel.wayfern/v1/ask";

// POSTs `body` to `url` + `path`, signed by `sign` over `signed_body`.
httplib::Result Post(const std::string& url, const backend::Signer* sign, const std::string& path,
                     const std::string& body, std::optional<std::string> signed_body = std::nullopt) {
  httplib::Headers headers;
  if (sign != nullptr) {
    for (const auto& [k, v] : (*sign)({"POST", path, signed_body.value_or(body)})) headers.emplace(k, v);
  }
  httplib::Client cli(url);
  cli.set_read_timeout(30, 0);
  return cli.Post(path, headers, body, "application/json");
}

// The recording files of a folder, in name order.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class RecordReplayTest : public ::testing::Test {
 protected:
  // The app on `name`.sock with identity `name`.json, against `url`.
  std::unique_ptr<AppProcess> StartApp(const std::string& name, const std::string& url) {
    auto app = std::make_unique<AppProcess>(AppProcess::Options{.dir = dir_.path(),
                                                                .socket = dir_ / (name + ".sock"),
                                                                .identity = dir_ / (name + ".json"),
                                                                .backend_url = url + "/io.orvel.wayfern"});
    if (!app->WaitListening()) throw std::runtime_error("app did not start: " + app->Stderr());
    return app;
  }
  Ran Call(const std::string& name, const std::string& method, const std::string& payload) {
    Process p(
        {{CallPath(), "--socket", dir_ / (name + ".sock"), method, payload}, {{"WAYFERN_SOCKET", std::nullopt}}});
    std::optional<int> status = p.Wait(30s);
    return {status.value_or(-1), p.Stdout(), p.Stderr()};
  }

  TempDir dir_;
  const std::string rec_ = dir_ / "rec";
};

TEST_F(RecordReplayTest, CallsRecordedThroughTlsReplayTheSameOffline) {
  if (std::string missing = TlsFront::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  // The upstream answers its 4th request with 503.
  DevBroker upstream({"--unavailable-every", "4", "--retry-after", "9"});
  TempDir front_dir;
  auto front = std::make_unique<TlsFront>(front_dir, upstream.port());
  DevBroker recorder({"--record", rec_, "--upstream", front->url()}, {{"SSL_CERT_FILE", front->cert()}});
  std::unique_ptr<AppProcess> app = StartApp("app", recorder.url());

  const std::string ten_k = R"({"site":"sec.gov","task":"latest 10-K of Apple"})";
  std::vector<std::pair<std::string, std::string>> calls = {
      {"wayfern.ask", ten_k},
      {"wayfern.ask", R"({"site":"github.com","task":"show the logs of the failed build"})"},
      {"wayfern.report_outcome", ""},  // for the id of the first ask
      {"wayfern.ask", ten_k},
  };
  std::vector<Ran> recorded;
  for (auto& [method, payload] : calls) {
    if (payload.empty()) {
      payload = R"({"envelope_id":")" + Str(recorded[0].out, "id") +
                R"(","success":true,"evidence":{"what_happened":"every step ran"}})";
    }
    recorded.push_back(Call("app", method, payload));
  }
  EXPECT_EQ(Str(recorded[0].out, "status"), "ok") << recorded[0];
  EXPECT_EQ(Str(recorded[1].out, "status"), "ambiguous_scope") << recorded[1];
  EXPECT_EQ(Str(recorded[2].out, "id").size(), 36u) << recorded[2];
  EXPECT_EQ(recorded[3].status, 1);
  EXPECT_TRUE(recorded[3].err.starts_with("backend: POST /io.orvel.wayfern/v1/ask -> 503: ")) << recorded[3];
  const std::vector<std::string> files = {"000001-post-ask.json", "000002-post-ask.json",
                                          "000003-post-outcomes.json", "000004-post-ask.json"};
  EXPECT_EQ(Files(rec_), files);
  struct stat st {};
  ASSERT_EQ(stat(rec_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((rec_ + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What a person reads: the request and the answer, nothing secret.
  std::string text = ReadFileOrEmpty(rec_ + "/000004-post-ask.json");
  EXPECT_NE(text.find("    \"path\": \"/io.orvel.wayfern/v1/ask\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Retry-After\": \"9\""), std::string::npos) << text;
  EXPECT_EQ(text.find("Signature"), std::string::npos) << text;
  EXPECT_EQ(text.find("Timestamp"), std::string::npos) << text;
  EXPECT_TRUE(recorder.proc().WaitForStderr(" 503 forwarded, recorded as 000004-post-ask.json\n"))
      << recorder.proc().Stderr();

  // Without its upstream the recorder answers 502, and records nothing.
  upstream.Stop();
  front.reset();
  Ran gone = Call("app", "wayfern.ask", ten_k);
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(gone.err.starts_with(R"(backend: POST /io.orvel.wayfern/v1/ask -> 502: {"error":"bad_gateway",)"
                                   R"("message":"no answer from the upstream https://127.0.0.1:)"))
      << gone;
  EXPECT_EQ(Files(rec_), files);
  app->Signal(SIGTERM);
  EXPECT_EQ(app->Wait(), 0);
  recorder.Stop();

  // Offline, another app with an identity of its own gets the same answers.
  DevBroker replayer({"--replay", rec_});
  app = StartApp("other", replayer.url());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(Call("other", calls[i].first, calls[i].second), recorded[i]) << i;
  }
  Ran miss = Call("other", "wayfern.ask", R"({"site":"arxiv.org","task":"latest papers"})");
  EXPECT_EQ(miss.status, 1);
  EXPECT_EQ(
      miss.err,
      "backend: POST /io.orvel.wayfern/v1/ask -> 404: "
      R"({"error":"no_recording","message":"no recording of POST /io.orvel.wayfern/v1/ask with the body )"
      R"({\"site\":\"arxiv.org\",\"task\":\"latest papers\"}; closest: 000001-post-ask.json, )"
      R"(000002-post-ask.json, 000003-post-outcomes.json; 000001-post-ask.json has body.site \"sec.gov\" where )"
      R"x(this request has \"arxiv.org\" (first difference at byte 1)","method":"POST",)x"
      R"("path":"/io.orvel.wayfern/v1/ask","body_start":"{\"site\":\"arxiv.org\",\"task\":\"latest papers\"}",)"
      R"("closest":["000001-post-ask.json","000002-post-ask.json","000003-post-outcomes.json"],)"
      R"("difference":{"file":"000001-post-ask.json","field":"body.site","first_differing_byte":1,)"
      R"("recorded":"\"sec.gov\"","asked":"\"arxiv.org\""}})"
      "\n");
  EXPECT_TRUE(
      replayer.proc().WaitForStderr(" 503 replayed 000004-post-ask.json (request 2, 2 recorded)\n"))
      << replayer.proc().Stderr();
  EXPECT_TRUE(replayer.proc().WaitForStderr(" 404 no recording; closest: 000001-post-ask.json"))
      << replayer.proc().Stderr();
  EXPECT_EQ(Files(rec_), files);
}

TEST_F(RecordReplayTest, ConcurrentAsksEachLeaveOneWholeFile) {
  DevBroker upstream;
  DevBroker recorder({"--record", rec_, "--upstream", upstream.url()});
  Caller alice(dir_, "alice");
  constexpr int kAsks = 32;
  auto body = [](int i) {
    return R"({"site":"sec.gov","task":"latest 10-K of company )" + std::to_string(i) + "\"}";
  };
  std::vector<std::string> answers(kAsks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAsks; ++i) {
    threads.emplace_back([&, i] {
      httplib::Result r = Post(recorder.url(), &alice.sign, kAsk, body(i));
      answers[i] = r ? std::to_string(r->status) + " " + r->body : "no answer";
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> files = Files(rec_);
  ASSERT_EQ(files.size(), static_cast<size_t>(kAsks));
  for (int i = 0; i < kAsks; ++i) {
    ASSERT_TRUE(answers[i].starts_with("200 {\"status\":\"ok\"")) << answers[i];
    char name[32];
    snprintf(name, sizeof name, "%06d-post-ask.json", i + 1);
    EXPECT_EQ(files[i], name);
  }
  recorder.Stop();

  // Each file is whole: replay loads them all, and each ask gets its own
  // answer back.
  DevBroker replayer({"--replay", rec_});
  EXPECT_TRUE(replayer.proc().WaitForStderr("replaying 32 recordings from " + rec_))
      << replayer.proc().Stderr();
  for (int i = 0; i < kAsks; ++i) {
    httplib::Result r = Post(replayer.url(), &alice.sign, kAsk, body(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::to_string(r->status) + " " + r->body, answers[i]);
  }
}

// Bytes an upstream sends on an idle connection between two requests (an
// answer sent twice) answer neither: read as the next request's answer, they
// would be recorded for it. The next request goes out on a new connection,
// whether the upstream speaks HTTP/1.1 or HTTP/1.0 kept alive.
TEST_F(RecordReplayTest, BytesAnUpstreamSendsBetweenRequestsAreRecordedForNone) {
  for (const std::string status_line :
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"}) {
    SCOPED_TRACE(status_line);
    std::atomic<int> answered{0};
    Event stray_sent;
    RawBroker upstream([&](RawBroker& b, int fd) {
      for (bool first = true; b.ReadRequest(fd); first = false) {
        const std::string body = R"({"status":"ok","answer":)" + std::to_string(++answered) + "}";
        const std::string head = status_line + "Content-Type: application/json\r\nContent-Length: ";
        if (!SendAll(fd, head + std::to_string(body.size()) + "\r\n\r\n" + body)) return;
        if (first && answered == 1) {
          std::this_thread::sleep_for(50ms);  // apart from the answer, as the recorder has read it
          SendAll(fd, head + "20\r\n\r\n" + R"({"status":"unasked"})");
          stray_sent.Notify();
        }
      }
    });
    TempDir rec;
    DevBroker recorder({"--record", rec / "rec", "--upstream", upstream.url()});
    Caller alice(dir_, "alice");
    for (int i = 1; i <= 3; ++i) {
      httplib::Result r = Post(recorder.url(), &alice.sign, kAsk, R"({"site":"sec.gov","task":"x"})");
      ASSERT_TRUE(r);
      EXPECT_EQ(std::to_string(r->status) + " " + r->body,
                "200 {\"status\":\"ok\",\"answer\":" + std::to_string(i) + "}");
      if (i == 1) {
        ASSERT_TRUE(stray_sent.WaitFor(10s));
        std::this_thread::sleep_for(50ms);  // the bytes reach the recorder's socket
      }
    }
  }
}

// Replay checks every request as the broker always does, before any
// recording is looked at.
TEST_F(RecordReplayTest, ReplayRefusesWhatTheBrokerWouldRefuse) {
  std::filesystem::create_directory(rec_);
  const std::string body = R"({"site":"a.org","task":"t"})";
  WriteFileOrDie(rec_ + "/by-hand.json", R"({
  "request": {"method": "POST", "path": "/io.orvel.wayfern/v1/ask", "body": {"site": "a.org", "task": "t"}},
  "answer": {"status": 200, "headers": {"Content-Type": "application/json"}, "body": {"status": "ok"}}
})");
  Caller alice(dir_, "alice"), bob(dir_, "bob"), late_alice(dir_, "alice", -600);
  DevBroker replayer({"--replay", rec_, "--allow", alice.id});
  struct Case {
    std::string name;
    const backend::Signer* sign;
    std::optional<std::string> signed_body;
    int status;
    std::string answer;
  } cases[] = {
      {"signed as recorded", &alice.sign, std::nullopt, 200, R"({"status":"ok"})"},
      {"signature over another body", &alice.sign, R"({"site":"a.org","task":"u"})", 401, "signature"},
      {"ten minutes late", &late_alice.sign, std::nullopt, 401, "timestamp"},
      {"a caller not allowed", &bob.sign, std::nullopt, 401, "caller not allowed"},
      {"not signed", nullptr, std::nullopt, 401, "X-Orvel-"},
  };
  for (const Case& c : cases) {
    httplib::Result r = Post(replayer.url(), c.sign, kAsk, body, c.signed_body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_NE(r->body.find(c.answer), std::string::npos) << c.name << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.name;
  }
}

TEST_F(RecordReplayTest, ReplayWithAnUpstreamRecordsWhatItLacks) {
  std::filesystem::create_directory(rec_);
  const std::string hand = R"({"request": {"method": "POST", "path": "/io.orvel.wayfern/v1/ask",
                             "body": {"site": "sec.gov", "task": "latest 10-K"}},
                             "answer": {"status": 200, "body": {"status": "by hand"}}})";
  WriteFileOrDie(rec_ + "/000001-post-ask.json", hand);
  DevBroker upstream;
  DevBroker replayer({"--replay", rec_, "--upstream", upstream.url()});
  Caller alice(dir_, "alice");
  const std::string known = R"({"site":"sec.gov","task":"latest 10-K"})",
                    news = R"({"site":"sec.gov","task":"latest 10-K of Apple"})";
  httplib::Result r = Post(replayer.url(), &alice.sign, kAsk, known);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"status":"by hand"})");
  r = Post(replayer.url(), &alice.sign, kAsk, news);
  ASSERT_TRUE(r);
  EXPECT_EQ(Str(r->body, "status"), "ok") << r->body;
  const std::string first = r->body;
  // From then on it is replayed.
  r = Post(replayer.url(), &alice.sign, kAsk, news);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, first);
  EXPECT_EQ(Files(rec_), (std::vector<std::string>{"000001-post-ask.json", "000002-post-ask.json"}));
  EXPECT_EQ(ReadFileOrEmpty(rec_ + "/000001-post-ask.json"), hand);
  EXPECT_TRUE(replayer.proc().WaitForStderr("200 forwarded, recorded as 000002-post-ask.json\n"));
  EXPECT_TRUE(replayer.proc().WaitForStderr("200 replayed 000002-post-ask.json (request 2, 1 recorded)\n"))
      << replayer.proc().Stderr();
}

TEST_F(RecordReplayTest, StartUpAndUsageErrors) {
  std::filesystem::create_directory(rec_);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"--record", rec_}, 2, "--record needs --upstream ORIGIN to record from"},
      {{"--record", ""}, 2, "--record needs --upstream ORIGIN"},
      {{"--record", "", "--upstream", "http://127.0.0.1:1"}, 2, "--record needs a folder"},
      {{"--upstream", "http://127.0.0.1:1"}, 2, "--upstream goes with --record or --replay"},
      {{"--record", rec_, "--replay", rec_, "--upstream", "http://127.0.0.1:1"},
       2,
       "--record and --replay do not go together"},
      {{"--record", rec_, "--upstream", "ftp://127.0.0.1"},
       2,
       "--upstream wants http://HOST[:PORT] or https://HOST[:PORT], not \"ftp://127.0.0.1\""},
      {{"--record", rec_, "--upstream", "https://broker.example/io.orvel.wayfern"}, 2, "--upstream wants"},
      {{"--record", rec_, "--upstream", "https://user:secret@broker.example"},
       2,
       "not \"https://user:xxxxx@broker.example\""},
      {{"--record", rec_, "--upstream", "http://127.0.0.1:1", "--allow", "x"},
       2,
       "--allow does not apply with --record"},
      {{"--replay", rec_, "--catalog", "c.json"}, 2, "--catalog does not apply with --replay"},
      {{"--replay", rec_, "--prefix", "/p"}, 2, "--prefix does not apply with --replay"},
      {{"--replay", dir_ / "none"}, 1, "recordings " + dir_ / "none" + ": open: No such file or directory"},
      {{"--list", dir_ / "none"}, 1, "recordings " + dir_ / "none" + ": open: No such file or directory"},
      {{"--replay", rec_, "--replace"}, 2, "--replace goes with --record"},
      {{"--record", dir_ / "none/deeper", "--upstream", "http://127.0.0.1:1"},
       1,
       "cannot record into " + dir_ / "none/deeper" + ": mkdir: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), DevbrokerPath());
    auto [status, err] = RunToEnd({args, {}, dir_.path()});
    EXPECT_EQ(status, c.status) << c.error << ": " << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  }
}

// Only a path goes upstream: a target that would put another host or a
// user after the origin answers 400 and reaches no one. What is forwarded
// is recorded, and every recording made replays.
TEST_F(RecordReplayTest, OnlyPathTargetsAreForwardedAndEveryRecordingReplays) {
  // An upstream that notes the request targets it gets.
  httplib::Server upstream;
  std::mutex mu;
  std::vector<std::string> targets;
  upstream.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    targets.push_back(req.target);
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  const int upstream_port = upstream.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { upstream.listen_after_bind(); });
  DevBroker other;
  DevBroker recorder({"--record", rec_, "--upstream", "http://127.0.0.1:" + std::to_string(upstream_port)});
  const std::string other_host = "127.0.0.1:" + std::to_string(other.port());
  for (const std::string& target :
       std::vector<std::string>{"@" + other_host + "/x", "?a=1", "http://" + other_host + "/x", "*"}) {
    std::string answer = SendRaw(recorder.port(), "POST " + target +
                                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                                      "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << target << ": " << answer;
    EXPECT_NE(
        answer.find(R"({"error":"bad_request","message":"the request target must be a path starting with /)"),
        std::string::npos)
        << answer;
  }
  // Paths, with a query or an empty first segment, go to the upstream, as
  // they came.
  for (const std::string& target :
       std::vector<std::string>{"/io.orvel.wayfern/v1/ask?a=1", "//" + other_host + "/x"}) {
    std::string answer = SendRaw(recorder.port(), "POST " + target +
                                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                                      "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << target << ": " << answer;
  }
  EXPECT_TRUE(recorder.proc().WaitForStderr("recorded as 000002-post-x.json\n")) << recorder.proc().Stderr();
  recorder.Stop();
  upstream.stop();
  serving.join();
  EXPECT_EQ(targets, (std::vector<std::string>{"/io.orvel.wayfern/v1/ask?a=1", "//" + other_host + "/x"}));
  EXPECT_EQ(Files(rec_), (std::vector<std::string>{"000001-post-ask.json", "000002-post-x.json"}));
  EXPECT_EQ(other.proc().Stderr().find(" caller="), std::string::npos) << other.proc().Stderr();

  DevBroker replayer({"--replay", rec_});
  EXPECT_TRUE(replayer.proc().WaitForStderr("replaying 2 recordings from " + rec_ + ";"))
      << replayer.proc().Stderr();
  EXPECT_EQ(replayer.proc().Stderr().find("skipped"), std::string::npos) << replayer.proc().Stderr();
}

// A recording broken by hand is skipped with one warning line that names
// it, escaped (its name too, on a terminal), and replay goes on with the
// rest.
TEST_F(RecordReplayTest, ABrokenRecordingIsSkippedWithOneEscapedWarning) {
  std::filesystem::create_directory(rec_);
  WriteFileOrDie(rec_ + "/000001-post-ask.json",
                 R"({"request":{"method":"POST","path":"/io.orvel.wayfern/v1/ask","body":{"site":"a.org"}},)"
                 R"("answer":{"status":200,"body":{"status":"ok"}}})");
  const std::string hostile = "000002-\x1b]0;owned\x07\x1b[2J.json";
  WriteFileOrDie(rec_ + "/" + hostile, R"({"request":{"method":"POST"},"answer":{"status":200}})");
  const std::string shown = rec_ + "/000002-\\u001b]0;owned\\u0007\\u001b[2J.json: request.path: missing";

  Ran seen = RunOnTerminal({DevbrokerPath(), "--replay", rec_}, "replaying");
  EXPECT_EQ(seen.status, 0) << seen.out;
  EXPECT_NE(seen.out.find("wayfern-devbroker: skipped the recording " + shown + "\n"), std::string::npos)
      << seen.out;
  EXPECT_NE(seen.out.find("replaying 1 recordings from " + rec_ + " (1 skipped);"), std::string::npos)
      << seen.out;
  for (unsigned char c : seen.out) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "a raw control byte " << int{c} << " in\n"
                                                       << seen.out;
  }

  // The listing shows the same, and what the good one holds.
  Ran list = RunOnTerminal({DevbrokerPath(), "--list", rec_});
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("skipped the recording " + shown + "\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("000001-post-ask.json  POST /io.orvel.wayfern/v1/ask  200 ok\n"), std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
}

// What a folder holds, a line for each recording; and recording afresh
// over a folder instead of adding to it.
TEST_F(RecordReplayTest, ListsRecordingsAndReplacesThemOnRequest) {
  DevBroker upstream;
  Caller alice(dir_, "alice");
  {
    DevBroker recorder({"--record", rec_, "--upstream", upstream.url()});
    Post(recorder.url(), &alice.sign, kAsk, R"({"site":"sec.gov","task":"latest 10-K of Apple"})");
    Post(recorder.url(), &alice.sign, kAsk,
         R"({"site":"nowhere.example","task":"anything at all here, said at length"})");
    recorder.Stop();
  }
  Process list({{DevbrokerPath(), "--list", rec_}});
  EXPECT_EQ(list.Wait(), 0) << list.Stderr();
  EXPECT_EQ(
      list.Stdout(),
      "000001-post-ask.json  POST /io.orvel.wayfern/v1/ask  200 ok                  latest 10-K of Apple\n"
      "000002-post-ask.json  POST /io.orvel.wayfern/v1/ask  200 site_not_supported  anything at all here, "
      "said at length\n");

  // --replace: the old recordings go, numbering starts again.
  DevBroker again({"--record", rec_, "--upstream", upstream.url(), "--replace"});
  EXPECT_TRUE(again.proc().WaitForStderr("removed the 2 recordings in " + rec_)) << again.proc().Stderr();
  Post(again.url(), &alice.sign, kAsk, R"({"site":"arxiv.org","task":"new submissions"})");
  again.Stop();
  EXPECT_EQ(Files(rec_), std::vector<std::string>{"000001-post-ask.json"});
  EXPECT_NE(ReadFileOrEmpty(rec_ + "/000001-post-ask.json").find("new submissions"), std::string::npos);
}

// A proxy that is not there is named as the proxy.
TEST_F(RecordReplayTest, ADeadProxyIsNamed) {
  DevBroker upstream;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(FreePort());
  DevBroker recorder({"--record", rec_, "--upstream", upstream.url()},
                     {{"HTTP_PROXY", proxy}, {"NO_PROXY", std::nullopt}});
  httplib::Result r = Post(recorder.url(), nullptr, kAsk, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(r->body.find("no answer from the upstream " + upstream.url() + ": cannot reach the proxy " +
                         proxy + " (set for http): "),
            std::string::npos)
      << r->body;
}

}  // namespace
}  // namespace wayfern::test
