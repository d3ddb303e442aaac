// The app against nginx, doing to its clients what production brokers do
// every day: ending a connection after so many requests, reloading under
// load, closing idle connections, and answering before it has read a large
// request. Every call must get the broker's answer, over HTTP/2, over
// HTTP/1.1, and over TLS to an edge that offers HTTP/1.1 alone, and no thread
// spins for an answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/deadline.h"
#include "support/app_process.h"
#include "support/frame_client.h"
#include "support/nginx_broker.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace wayfern::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kAsksPerCaller = 40;
#else
constexpr int kAsksPerCaller = 125;
#endif
constexpr int kCallers = 16;

std::string Ask(const std::string& id, const std::string& task = "t") {
  return R"({"type":"req","req_id":")" + id + R"(","method":"wayfern.ask","payload":{"site":"s","task":")" +
         task + R"("}})";
}
std::string Reply(const std::string& id, const std::string& payload) {
  return R"({"type":"reply","req_id":")" + id + R"(","payload":)" + payload + "}";
}

// The CPU time the process `pid` has used so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

struct Scheme {
  const char* name;
  bool tls;
  bool http2;
};
// Over TLS with HTTP/2, over TLS to an edge that offers HTTP/1.1 alone, and
// over plain HTTP/1.1.
const Scheme kSchemes[] = {{"h2", true, true}, {"tls_http1", true, false}, {"http1", false, false}};
void PrintTo(const Scheme& s, std::ostream* os) { *os << s.name; }

class RealBrokerTest : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    if (NginxBroker::Program().empty()) GTEST_SKIP() << "nginx (Debian package nginx) is not installed";
    if (GetParam().tls && FindProgram("openssl").empty())
      GTEST_SKIP() << "the openssl program is not installed";
  }

  NginxBroker& StartBroker(NginxBroker::Options o) {
    o.tls = GetParam().tls;
    o.http2 = GetParam().http2;
    nginx_.emplace(broker_dir_, o);
    return *nginx_;
  }
  void StartApp(const std::string& prefix = "/io.orvel.wayfern") {
    AppProcess::Options o{.dir = dir_.path(), .backend_url = nginx_->url(prefix)};
    if (!nginx_->cert().empty()) o.env["SSL_CERT_FILE"] = nginx_->cert();
    app_.emplace(o);
    ASSERT_TRUE(app_->WaitListening()) << app_->Stderr();
  }

  // `callers` connections ask at once, each until it has asked `asks` times
  // or `stop` is set, with `payload` as the task; every answer must be
  // `answer` for its request. Returns the first few wrong answers, and adds
  // the number of calls made to `*made`.
  std::string RunCallers(int callers, int asks, const std::string& task, const std::string& answer_payload,
                         const std::atomic<bool>& stop, std::atomic<int>* made) {
    std::vector<std::thread> threads;
    std::mutex mu;
    std::string wrong;
    int wrong_count = 0;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        auto conn = Client::Connect(app_->socket());
        if (!conn) {
          std::lock_guard<std::mutex> lock(mu);
          wrong += "caller " + std::to_string(c) + " cannot connect\n";
          return;
        }
        for (int i = 0; i < asks && !stop; ++i) {
          const std::string id = std::to_string(c) + "/" + std::to_string(i);
          auto got = conn->SendFrame(Ask(id, task)) ? conn->ReadFrame(app::kCallerWait) : std::nullopt;
          ++*made;
          if (got == Reply(id, answer_payload)) continue;
          std::lock_guard<std::mutex> lock(mu);
          if (++wrong_count <= 3) wrong += id + ": " + got.value_or("no answer").substr(0, 300) + "\n";
          if (!got) return;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (wrong_count > 3) wrong += "... " + std::to_string(wrong_count) + " wrong answers in all\n";
    return wrong;
  }

  TempDir dir_, broker_dir_;
  std::optional<NginxBroker> nginx_;
  std::optional<AppProcess> app_;
};

INSTANTIATE_TEST_SUITE_P(Schemes, RealBrokerTest, ::testing::ValuesIn(kSchemes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RealBrokerTest, ConnectionsEndedEveryTenRequestsFailNoCall) {
  NginxBroker& nginx = StartBroker({.keepalive_requests = 10});
  StartApp();
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  EXPECT_EQ(RunCallers(kCallers, kAsksPerCaller, "t", NginxBroker::kAnswer, stop, &made), "");
  // The broker did end them: a connection serves ten requests at most.
  EXPECT_GE(nginx.Connections(), static_cast<size_t>(made / 10));
  app_->ExpectCleanStop();
}

// More callers than the idle connections kept (32): each still reuses a
// connection from call to call instead of opening one per call, and once
// they are done at most 32 stay open. A call that finds all 32 kept
// connections taken opens one, so how many are opened grows with how many
// calls overlap, which is up to the machine: over TLS, with 15 cores, about
// one call in ten; a quarter leaves room for that and still tells reuse from
// a connection per call.
TEST_P(RealBrokerTest, ManyCallersReuseTheirConnectionsAndAtMost32StayOpen) {
  constexpr int kMany = 64, kAsks = 20;
  NginxBroker& nginx = StartBroker({});
  StartApp();
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  EXPECT_EQ(RunCallers(kMany, kAsks, "t", NginxBroker::kAnswer, stop, &made), "");
  EXPECT_LE(nginx.Connections(), static_cast<size_t>(made / 4)) << "for " << made << " calls";
  EXPECT_LE(ClientSocketsTo(nginx.port()), 32);
  app_->ExpectCleanStop();
}

TEST_P(RealBrokerTest, ReloadsUnderLoadFailNoCall) {
  NginxBroker& nginx = StartBroker({});
  StartApp();
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::string wrong;
  std::thread load([&] { wrong = RunCallers(kCallers, 1 << 30, "t", NginxBroker::kAnswer, stop, &made); });
  for (int reload = 0; reload < 10; ++reload) {
    const int before = made;
    // Calls are under way on the workers the reload replaces.
    ASSERT_TRUE(WaitUntil([&] { return made >= before + 200; }, 30s)) << "the load stopped";
    ASSERT_TRUE(nginx.Reload()) << ReadFileOrEmpty(broker_dir_ / "error.log");
  }
  stop = true;
  load.join();
  EXPECT_EQ(wrong, "");
  app_->ExpectCleanStop();
}

TEST_P(RealBrokerTest, AConnectionTheBrokerClosedWhileIdleIsNotUsedAgain) {
  NginxBroker& nginx = StartBroker({.keepalive_timeout = "1s"});
  StartApp();
  auto conn = Client::Connect(app_->socket());
  ASSERT_TRUE(conn);
  const int port = nginx.port();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(conn->Call(Ask("a")), Reply("a", NginxBroker::kAnswer)) << "round " << round;
    ASSERT_TRUE(WaitUntil([&] { return ClientSocketsTo(port) == 0; }, 10s))
        << "nginx kept the connection";
  }
  EXPECT_EQ(conn->Call(Ask("b")), Reply("b", NginxBroker::kAnswer));
  app_->ExpectCleanStop();
}

TEST_P(RealBrokerTest, AnAnswerBeforeALargeRequestIsReadIsTheCallsAnswerAtOnce) {
  StartBroker({});
  const std::string large(512 << 10, 'x');
  struct Case {
    const char* prefix;
    std::string payload;  // the reply's, or empty for an err
    std::string error;
  } cases[] = {
      {NginxBroker::kEarly, NginxBroker::kEarlyAnswer, ""},
      {NginxBroker::kRefuse, "",
       std::string(R"(backend: POST /refuse/v1/ask -\u003e 413: {\"error\":\"too large\"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    StartApp(c.prefix);
    for (int callers : {1, 8}) {
      SCOPED_TRACE(std::to_string(callers) + " callers");
      std::vector<std::thread> threads;
      std::atomic<int> right{0};
      for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
          auto conn = Client::Connect(app_->socket());
          for (int n = 0; conn && n < 3; ++n) {
            const std::string id = std::to_string(i) + "/" + std::to_string(n);
            // Well within the call's 60 s deadline: the answer comes at once.
            auto got = conn->SendFrame(Ask(id, large)) ? conn->ReadFrame(20s) : std::nullopt;
            const std::string want =
                c.payload.empty() ? R"({"type":"err","req_id":")" + id + R"(","error":")" + c.error + R"("})"
                                  : Reply(id, c.payload);
            if (got == want) {
              ++right;
            } else {
              ADD_FAILURE() << got.value_or("no answer").substr(0, 300);
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(right, callers * 3);
    }
    // Nothing is left spinning: idle, the app takes next to no CPU.
    const auto cpu = CpuTime(app_->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(CpuTime(app_->pid()) - cpu, 300ms);
    app_->ExpectCleanStop();
  }
}

}  // namespace
}  // namespace wayfern::test
