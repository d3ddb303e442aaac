// The app under load and under faults from both sides: many daemon
// connections at once, peers that misbehave or vanish, brokers that stall,
// reset, dribble or flood, and first starts that race for one identity file.
// Whatever happens, the app must keep serving every other connection, answer
// each request exactly once, and end with status 0 on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include "app/deadline.h"
#include "base/context.h"
#include "ipc/frame.h"
#include "support/app_process.h"
#include "support/broker_fake.h"
#include "support/frame_client.h"
#include "support/raw_broker.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace wayfern::test {
namespace {

using namespace std::chrono_literals;
const std::string kPrefix = "/io.orvel.wayfern";
const std::string kAskPath = kPrefix + "/v1/ask";

const std::string kHelp = R"({"type":"req","req_id":"h","method":"wayfern.help"})";
const std::string kAsk =
    R"({"type":"req","req_id":"a","method":"wayfern.ask","payload":{"site":"s","task":"t"}})";

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

class ReliabilityTest : public ::testing::Test {
 protected:
  AppProcess::Options Opts(const std::string& broker_url, const std::string& sock) {
    return {.dir = dir_.path(), .socket = sock, .backend_url = broker_url};
  }

  // Starts the app and opens the control connection, through which the
  // expected help answer is learnt.
  void Start(const std::string& broker_url) {
    app_.emplace(Opts(broker_url, sock_));
    // Past this line the log holds only what the test brings about.
    ASSERT_TRUE(app_->WaitListening()) << app_->Stderr();
    auto c = Client::Connect(sock_);
    ASSERT_TRUE(c) << app_->Stderr();
    control_.emplace(std::move(*c));
    help_answer_ = control_->Call(kHelp).value_or("");
    ASSERT_EQ(help_answer_.rfind(R"({"type":"reply","req_id":"h","payload":{)", 0), 0u) << help_answer_;
  }

  // The app still serves: the control connection and a new one both answer.
  void ExpectServing(const std::string& after) {
    EXPECT_EQ(control_->Call(kHelp), help_answer_) << after;
    auto fresh = Client::Connect(sock_, 5s);
    ASSERT_TRUE(fresh) << after;
    EXPECT_EQ(fresh->Call(R"({"type":"req","req_id":"n","method":"wayfern.nope"})"),
              R"({"type":"err","req_id":"n","error":"method not found: wayfern.nope"})")
        << after;
  }

  TempDir dir_;
  std::string sock_ = dir_ / "app.sock";
  std::optional<AppProcess> app_;
  std::optional<Client> control_;
  std::string help_answer_;
};

// --- Load -------------------------------------------------------------------

// The full run is 200 connections of 500 requests each. The sanitizer builds
// run a quarter of the requests per connection, which keeps every connection
// busy at once for as long as in the full run while staying within a minute
// on a busy machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kConnections = 200;
constexpr int kRequestsPerConnection = 125;
#else
constexpr int kConnections = 200;
constexpr int kRequestsPerConnection = 500;
#endif
// Requests a connection writes ahead of the answers it has read.
constexpr int kWindow = 4;

struct Exchange {
  std::string request, answer;
};

// Request `i` of connection `c`: help, ask or an unknown method in turn,
// each with an id and content of its own, so that an answer given to the
// wrong request, or carrying another call's broker answer, cannot pass.
Exchange LoadExchange(int c, int i, const std::string& help_payload) {
  std::string id = std::to_string(c) + "/" + std::to_string(i);
  std::string head = R"({"type":"req","req_id":")" + id + R"(","method":)";
  switch (i % 3) {
    case 0:
      return {head + R"("wayfern.help"})",
              R"({"type":"reply","req_id":")" + id + R"(","payload":)" + help_payload + "}"};
    case 1: {
      std::string payload =
          R"({"site":"c)" + std::to_string(c) + R"(","task":"t)" + std::to_string(i) + R"("})";
      return {head + R"("wayfern.ask","payload":)" + payload + "}",
              R"({"type":"reply","req_id":")" + id + R"(","payload":)" + payload + "}"};
    }
    default: {
      std::string method = "wayfern.nope" + std::to_string(i);
      return {head + '"' + method + R"("})",
              R"({"type":"err","req_id":")" + id + R"(","error":"method not found: )" + method + R"("})"};
    }
  }
}

// One daemon connection's traffic. Returns what went wrong, or nothing.
std::string RunConnection(const std::string& sock, int c, const std::string& help_payload) {
  auto conn = Client::Connect(sock, 10s);
  if (!conn) return "cannot connect";
  std::deque<Exchange> in_flight;
  int sent = 0;
  for (int got = 0; got < kRequestsPerConnection; ++got) {
    for (; sent < kRequestsPerConnection && sent - got < kWindow; ++sent) {
      in_flight.push_back(LoadExchange(c, sent, help_payload));
      if (!conn->SendFrame(in_flight.back().request)) {
        return "write failed at request " + std::to_string(sent);
      }
      // The daemon half-closes after its last request; the answers still owed come.
      if (sent + 1 == kRequestsPerConnection) shutdown(conn->fd(), SHUT_WR);
    }
    std::optional<std::string> answer = conn->ReadFrame(app::kCallerWait);  // past the call deadline
    if (!answer) return "no answer to request " + std::to_string(got);
    if (*answer != in_flight.front().answer) {
      return "request " + in_flight.front().request + "\n  answered " + *answer;
    }
    in_flight.pop_front();
  }
  // Every request is answered once: after the last answer comes only the end.
  if (!conn->WaitClosed(10s)) return "more than one answer per request, or no end after the last";
  return "";
}

TEST_F(ReliabilityTest, ManyConnectionsGetEveryAnswerOnceAndInOrder) {
  // A server thread per connection the app may open, so that the broker
  // never keeps a call waiting.
  FakeBroker broker(kConnections + 8);
  broker.Echo();
  Start(broker.url(kPrefix));
  const std::string help_prefix = R"({"type":"reply","req_id":"h","payload":)";
  const std::string help_payload =
      help_answer_.substr(help_prefix.size(), help_answer_.size() - help_prefix.size() - 1);

  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] { failures[c] = RunConnection(sock_, c, help_payload); });
  }
  for (auto& t : threads) t.join();
  int failed = 0;
  for (int c = 0; c < kConnections; ++c) {
    if (!failures[c].empty() && ++failed <= 5) ADD_FAILURE() << "connection " << c << ": " << failures[c];
  }
  EXPECT_EQ(failed, 0);

  // Each ask reached the broker once, signed.
  const size_t asks = static_cast<size_t>(kConnections) * ((kRequestsPerConnection + 1) / 3);
  auto reqs = broker.requests();
  EXPECT_EQ(reqs.size(), asks);
  size_t unsigned_requests = 0;
  for (const auto& r : reqs) unsigned_requests += !r.signature_error.empty();
  EXPECT_EQ(unsigned_requests, 0u);

  app_->ExpectCleanStop(5s);
  EXPECT_EQ(app_->ConnectionErrors(), "");
}

// More calls at once than the 32 idle connections the client keeps: once
// they are answered, the connections past the 32 are closed with a reset,
// not the closing handshake, so that none waits in TIME_WAIT on this side.
// Callers past 32 in turn close and reopen thousands of connections a
// second, and against a broker on another host (where the system reuses no
// TIME_WAIT port) they used up the local ports within seconds, after which
// calls failed to connect.
TEST_F(ReliabilityTest, ConnectionsPastTheIdleOnesCloseLeavingNoTimeWait) {
  constexpr int kCalls = 64;
  FakeBroker broker(kCalls + 8);
  // Every call is held until all have arrived, so that each has a connection
  // of its own.
  std::mutex mu;
  std::condition_variable all_in;
  int arrived = 0;
  broker.Handle([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    all_in.notify_all();
    all_in.wait_for(lock, 20s, [&] { return arrived >= kCalls; });
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  Start(broker.url(kPrefix));
  const int port = broker.port();
  const std::set<std::string> earlier = ClientSocketNames(port, TcpState::kTimeWait);

  std::vector<std::optional<std::string>> answers(kCalls);
  std::vector<std::thread> threads;
  for (int c = 0; c < kCalls; ++c) {
    threads.emplace_back([&, c] {
      auto conn = Client::Connect(sock_);
      if (conn && conn->SendFrame(kAsk)) answers[c] = conn->ReadFrame(app::kCallerWait);
    });
  }
  for (auto& t : threads) t.join();
  for (int c = 0; c < kCalls; ++c) {
    EXPECT_EQ(answers[c], R"({"type":"reply","req_id":"a","payload":{"status":"ok"}})") << "call " << c;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(arrived, kCalls);
  }

  ASSERT_TRUE(WaitUntil([&] {
    return ClientSocketsTo(port) <= 32 && ClientSocketsTo(port, TcpState::kFinWait1) == 0 &&
           ClientSocketsTo(port, TcpState::kFinWait2) == 0;
  })) << ClientSocketsTo(port) << " connections still open";
  int left = 0;
  for (const std::string& name : ClientSocketNames(port, TcpState::kTimeWait)) left += !earlier.contains(name);
  EXPECT_EQ(left, 0) << "sockets left in TIME_WAIT";
  EXPECT_GE(ClientSocketsTo(port), 30) << "the idle connections kept";
  ExpectServing("after the calls");
  app_->ExpectCleanStop(5s);
}

// --- Misbehaving peers ------------------------------------------------------

std::string RandomBytes(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

// The four header bytes of a frame with an `n`-byte body.
std::string Header(uint32_t n) {
  const auto header = ipc::EncodeFrameHeader(n);
  return std::string(header.data(), header.size());
}

TEST_F(ReliabilityTest, PeersThatMisbehaveOrVanishHurtOnlyThemselves) {
  FakeBroker broker;
  Start(broker.url(kPrefix));

  // Peers that stall for the whole test: one idle, one half-way through a
  // frame, and two that write 300 requests and read nothing, so that the app
  // blocks writing to them; one reads its answers at the end, one never does.
  std::string unread;
  for (int i = 0; i < 300; ++i) unread += Frame(i % 5 == 0 ? kAsk : kHelp);
  auto idle = Client::Connect(sock_);
  auto stalled = Client::Connect(sock_);
  auto backlogged = Client::Connect(sock_);
  auto deaf = Client::Connect(sock_);
  ASSERT_TRUE(idle && stalled && backlogged && deaf);
  const std::string held = Frame(kHelp);
  ASSERT_TRUE(stalled->SendRaw(held.substr(0, held.size() / 2)));
  ASSERT_TRUE(backlogged->SendRaw(unread));
  ASSERT_TRUE(deaf->SendRaw(unread));

  const std::string ask_answer = R"({"type":"reply","req_id":"a","payload":{"status":"ok"}})";
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  struct Case {
    std::string name;
    std::string bytes;        // written, then the peer closes
    std::string answer = "";  // when set, read before closing
  };
  std::vector<Case> cases = {
      {"a help request, closed before the answer is read", Frame(kHelp)},
      {"an ask, closed before the answer is read", Frame(kAsk)},
      {"300 requests, closed unread", unread},
      {"two bytes of a header", Header(100).substr(0, 2)},
      {"a header and half its body", Frame(kHelp).substr(0, 4 + kHelp.size() / 2)},
      {"a header and a body of random bytes", Header(4096) + RandomBytes(7, 4096)},
      {"help nested 200000 deep",
       Frame(R"({"type":"req","req_id":"h","method":"wayfern.help","payload":)" + deep + "}"), help_answer_},
      {"an ask nested 200000 deep",
       Frame(R"({"type":"req","req_id":"a","method":"wayfern.ask","payload":{"task":)" + deep + "}}"),
       ask_answer},
  };
  for (unsigned seed = 1; seed <= 8; ++seed) {
    cases.push_back(
        {"random bytes, seed " + std::to_string(seed), RandomBytes(seed, size_t{1} << (seed + 5))});
  }

  for (const Case& c : cases) {
    {
      auto peer = Client::Connect(sock_);
      ASSERT_TRUE(peer) << c.name;
      peer->SendRaw(c.bytes);  // the app may close first, failing the write
      if (!c.answer.empty()) {
        EXPECT_EQ(peer->ReadFrame(), c.answer) << c.name;
      }
    }
    ExpectServing(c.name);
  }

  // The stalled peers were kept, not dropped, and get every answer owed.
  EXPECT_EQ(idle->Call(kHelp), help_answer_);
  ASSERT_TRUE(stalled->SendRaw(held.substr(held.size() / 2)));
  EXPECT_EQ(stalled->ReadFrame(), help_answer_);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(backlogged->ReadFrame(), i % 5 == 0 ? ask_answer : help_answer_) << "answer " << i;
  }

  app_->ExpectCleanStop(5s);
  // Nothing but the app's serving events: the listening line, no failed
  // accept, and a line for each connection that failed in its serve loop or
  // found the app stopping.
  for (const std::string& closed : ServedConnectionErrors(app_->LogLines(), sock_)) {
    EXPECT_TRUE(closed.starts_with("ipc serve: ") || closed == ErrCanceled().message()) << closed;
  }
}

// --- Misbehaving brokers ----------------------------------------------------

TEST_F(ReliabilityTest, ASilentBrokerHoldsUpNoOtherCallNorShutdown) {
  RawBroker broker;
  broker.Handle([](RawBroker& b, int fd) {
    if (b.ReadRequest(fd)) b.WaitStopped(60s);
  });
  Start(broker.url(kPrefix));
  std::vector<Client> askers;
  for (int i = 0; i < 5; ++i) {
    auto c = Client::Connect(sock_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendFrame(kAsk));
    askers.push_back(std::move(*c));
  }
  ASSERT_TRUE(broker.WaitRequests(1)) << "no ask reached the broker";
  // Each call is the broker's own: none waits for another's answer.
  EXPECT_TRUE(broker.WaitRequests(5))
      << "only " << broker.requests()
      << " of 5 concurrent asks reached a broker that has not answered the first";
  ExpectServing("with five asks pending");
  app_->ExpectCleanStop(5s);
}

TEST_F(ReliabilityTest, ABrokerThatDropsTheConnectionFailsOnlyThatCall) {
  const std::string part =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":";
  const std::string sending = "backend: POST " + kAskPath + ": ";
  const std::string reading = "backend: read body: ";
  struct Case {
    std::string name;
    RawBroker::Handler handler;
    std::string error_prefix;
  } cases[] = {
      {"reset on accept", [](RawBroker&, int fd) { RawBroker::ResetOnClose(fd); }, sending},
      {"reset after the request",
       [](RawBroker& b, int fd) {
         b.ReadRequest(fd);
         RawBroker::ResetOnClose(fd);
       },
       sending},
      {"closed after the request", [](RawBroker& b, int fd) { b.ReadRequest(fd); }, sending},
      {"reset inside the body",
       [&](RawBroker& b, int fd) {
         if (b.ReadRequest(fd)) SendAll(fd, part);
         RawBroker::ResetOnClose(fd);
       },
       reading},
      {"closed inside the body",
       [&](RawBroker& b, int fd) {
         if (b.ReadRequest(fd)) SendAll(fd, part);
       },
       reading},
  };
  RawBroker broker;
  Start(broker.url(kPrefix));
  const std::string head = R"({"type":"err","req_id":"a","error":")";
  for (const auto& c : cases) {
    broker.Handle(c.handler);
    auto answer = control_->Call(kAsk);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->rfind(head + c.error_prefix, 0), 0u) << c.name << ": " << *answer;
    EXPECT_GT(answer->size(), head.size() + c.error_prefix.size() + 2) << c.name << ": the cause is missing";
    ExpectServing(c.name);
  }
  app_->ExpectCleanStop(5s);
  EXPECT_EQ(app_->ConnectionErrors(), "");
}

TEST_F(ReliabilityTest, ADribbledAnswerArrivesWhileOthersAreServed) {
  const std::string body =
      R"({"recipe":{"url":"https://example.test/?q={task}","steps":["open","type","go"]}})";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::optional<Client> asker;
  std::atomic<size_t> calls_between{0};
  RawBroker broker;
  Start(broker.url(kPrefix));
  if (auto c = Client::Connect(sock_)) asker.emplace(std::move(*c));
  ASSERT_TRUE(asker);
  // One byte at a time, and between two bytes a whole help call on another
  // connection, while the ask has no answer yet.
  broker.Handle([&](RawBroker& b, int fd) {
    if (!b.ReadRequest(fd)) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t i = 0; i < answer.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(control_->Call(kHelp), help_answer_) << "before byte " << i;
        EXPECT_FALSE(Readable(asker->fd())) << "answered before byte " << i;
        ++calls_between;
      }
      if (!SendAll(fd, answer.substr(i, 1))) return;
    }
  });
  ASSERT_TRUE(asker->SendFrame(kAsk));
  EXPECT_EQ(asker->ReadFrame(), R"({"type":"reply","req_id":"a","payload":)" + body + "}");
  EXPECT_EQ(calls_between.load(), answer.size() - 1);
  app_->ExpectCleanStop(5s);
}

TEST_F(ReliabilityTest, AnAnswerBeyondThe32MiBCapEndsOnlyItsConnection) {
  // Not JSON, so a 2xx is wrapped; either way the answer far exceeds a frame.
  // Nor does an answer whose first 32 MiB are a JSON text and white space
  // pass, which compacted would fit: the rest is not JSON. Held by the
  // handlers: the broker's threads may still be sending when the test body
  // ends.
  const size_t size = (size_t{32} << 20) + (size_t{1} << 20);
  auto flood = std::make_shared<const std::string>(size, 'x');
  auto padded = std::make_shared<std::string>(R"({"status":"ok"})");
  padded->resize(size - 6, ' ');
  padded->append("<html>");
  RawBroker broker;
  Start(broker.url(kPrefix));
  auto bystander = Client::Connect(sock_);
  ASSERT_TRUE(bystander);
  const struct {
    std::string status, content_type;
    std::shared_ptr<const std::string> body;
  } cases[] = {
      {"200 OK", "text/plain", flood},
      {"500 Internal Server Error", "text/plain", flood},
      {"200 OK", "application/json", padded},
  };
  for (const auto& c : cases) {
    const std::string status = c.status + ", " + c.content_type;
    broker.Handle([c](RawBroker& b, int fd) {
      if (!b.ReadRequest(fd)) return;
      SendAll(fd, "HTTP/1.1 " + c.status + "\r\nContent-Type: " + c.content_type +
                      "\r\nContent-Length: " + std::to_string(c.body->size()) + "\r\n\r\n");
      SendAll(fd, *c.body);  // fails once the app has its 32 MiB and hangs up
    });
    const size_t logged = app_->Stderr().size();
    auto asker = Client::Connect(sock_);
    ASSERT_TRUE(asker);
    ASSERT_TRUE(asker->SendFrame(kAsk));
    EXPECT_TRUE(asker->WaitClosed(30s)) << status << ": the connection did not end without an answer";
    auto closed = [&] { return DetailsOf(ParseAppLog(app_->Stderr().substr(logged)), app::kConnClosed); };
    ASSERT_TRUE(WaitUntil([&] { return !closed().empty(); }, 5s)) << status;
    const std::vector<AppLogLine> log = ParseAppLog(app_->Stderr().substr(logged));
    EXPECT_EQ(UnknownLines(log), "") << status;
    EXPECT_EQ(DetailsOf(log, app::kConnClosed),
              std::vector<std::string>{"ipc serve: write: ipc: frame exceeds max size"})
        << status << ": " << app_->Stderr().substr(logged);
    EXPECT_EQ(DetailsOf(log, app::kAcceptRetry), std::vector<std::string>{}) << status;
    EXPECT_EQ(bystander->Call(kHelp), help_answer_) << status;
    ExpectServing(status);
  }
  app_->ExpectCleanStop(5s);
}

// --- Racing first starts ----------------------------------------------------

TEST_F(ReliabilityTest, TenFirstStartsAtOnceShareOneIdentity) {
  FakeBroker broker(10);  // each app keeps its connection open
  std::vector<std::unique_ptr<AppProcess>> apps;
  for (int i = 0; i < 10; ++i) {
    apps.push_back(std::make_unique<AppProcess>(
        Opts(broker.url(kPrefix), dir_ / ("app" + std::to_string(i) + ".sock"))));
  }
  for (int i = 0; i < 10; ++i) {
    const std::string sock = dir_ / ("app" + std::to_string(i) + ".sock");
    ASSERT_TRUE(apps[i]->WaitForStderr("wayfern-app: ", 20s)) << "app " << i << " said nothing";
    ASSERT_NE(apps[i]->Stderr().find("listening on"), std::string::npos)
        << "app " << i << ": " << apps[i]->Stderr();
    auto c = Client::Connect(sock);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Call(kAsk), R"({"type":"reply","req_id":"a","payload":{"status":"ok"}})") << "app " << i;
  }

  const std::string file = ReadFileOrEmpty(dir_ / "identity.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(file, m,
                               std::regex("\\{\n  \"private_key\": \"[A-Za-z0-9+/]{86}==\",\n  "
                                          "\"public_key\": \"([A-Za-z0-9+/]{43})=\"\n\\}\n")))
      << file;
  struct stat st;
  ASSERT_EQ(stat((dir_ / "identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reqs = broker.requests();
  ASSERT_EQ(reqs.size(), 10u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.caller, m[1].str()) << "an app signs with a key that is not the stored one";
    EXPECT_EQ(r.signature_error, "");
  }

  for (auto& app : apps) {
    app->ExpectCleanStop(5s);
  }
  // No temporary file of the losing starts is left behind.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"identity.json"});
}

}  // namespace
}  // namespace wayfern::test
