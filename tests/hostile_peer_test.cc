// The app against hostile local peers, a broken broker and careless set-ups:
// each case builds the hostile condition, checks what the app does about it,
// then checks that the app still serves and stops cleanly.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/frame_client.h"
#include "support/raw_broker.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"

namespace wayfern::test {
namespace {

using namespace std::chrono_literals;

const std::string kPrefix = "/io.orvel.wayfern";
const std::string kHelp = R"({"type":"req","req_id":"h","method":"wayfern.help"})";
const std::string kAsk =
    R"({"type":"req","req_id":"a","method":"wayfern.ask","payload":{"site":"s","task":"t"}})";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers change what a process costs: shadow memory and quarantines
// swell its resident set, and their runtimes open descriptors of their own.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class HostileTest : public ::testing::Test {
 protected:
  // The app's command line for `sock`, run through /bin/sh when `shell` sets
  // something up first (a limit, a mask).
  AppProcess::Options Opts(const std::string& sock, const std::string& backend,
                           const std::string& shell = "") {
    return {.dir = dir_.path(), .socket = sock, .backend_url = backend, .shell = shell};
  }

  // Starts an app and waits until it listens.
  std::unique_ptr<AppProcess> Start(const AppProcess::Options& opts) {
    auto app = std::make_unique<AppProcess>(opts);
    EXPECT_TRUE(app->WaitListening()) << app->Stderr();
    return app;
  }

  // The app answers help on a new connection, and again on the same one.
  static void ExpectServing(const std::string& sock, const std::string& after) {
    auto c = Client::Connect(sock, 5s);
    ASSERT_TRUE(c) << after;
    for (int i = 0; i < 2; ++i) {
      std::optional<std::string> answer = c->Call(kHelp);
      EXPECT_EQ(answer.value_or("<none>").rfind(R"({"type":"reply","req_id":"h","payload":{)", 0), 0u) << after;
    }
  }

  TempDir dir_;
  std::string sock_ = dir_ / "app.sock";
  RawBroker broker_;
};

// More connections than descriptors: accepting pauses and logs (about once a
// second) instead of ending the process, and resumes once the peer lets go.
TEST_F(HostileTest, RunningOutOfDescriptorsPausesAcceptingOnly) {
  // The sanitizers' runtimes open descriptors of their own to check memory
  // and report falsely when none are left; the release build runs this.
  if (kSanitized) GTEST_SKIP() << "sanitizer runtimes need descriptors of their own";
  auto app = Start(Opts(sock_, broker_.url(kPrefix), "ulimit -n 256"));
  auto control = Client::Connect(sock_);
  ASSERT_TRUE(control);
  std::vector<Client> flood;
  for (int i = 0; i < 400; ++i) {
    auto c = Client::Connect(sock_, 5s);
    ASSERT_TRUE(c) << "connection " << i;
    flood.push_back(std::move(*c));
  }
  ASSERT_TRUE(app->WaitForStderr("wayfern-app: accept: Too many open files; retrying")) << app->Stderr();
  EXPECT_TRUE(control->Call(kHelp)) << "a connection accepted before the flood is served throughout";
  flood.clear();
  ExpectServing(sock_, "after the flood");
  const std::string log = app->Stderr();
  size_t retries = 0;
  for (size_t at = 0; (at = log.find("; retrying", at)) != std::string::npos; ++at) ++retries;
  EXPECT_LE(retries, 10u) << "the log is flooded:\n" << log;
  app->ExpectCleanStop(5s);
}

// Six concurrent answers of 32 MiB each: a 2xx one that grows sixfold when
// escaped, and an error status whose body would be quoted in the error text.
// Each connection ends as for any answer too large, memory stays near what
// arrived, and the app goes on serving.
TEST_F(HostileTest, HugeAnswersCostWhatArrivedNotWhatEscapingWouldMake) {
  for (const char* status : {"200 OK", "500 Internal Server Error"}) {
    SCOPED_TRACE(status);
    // Held by the handler: the broker's threads may still be sending when the
    // case ends.
    auto flood = std::make_shared<const std::string>(size_t{32} << 20, '<');
    broker_.Handle([flood, status = std::string(status)](RawBroker& b, int fd) {
      if (!b.ReadRequest(fd)) return;
      SendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(flood->size()) + "\r\n\r\n");
      SendAll(fd, *flood);
    });
    auto app = Start(Opts(sock_, broker_.url(kPrefix)));
    ExpectServing(sock_, "before the huge answers");
    const size_t idle = StatusBytes(app->pid(), "VmRSS");
    std::vector<std::future<bool>> askers;
    for (int i = 0; i < 6; ++i) {
      askers.push_back(std::async(std::launch::async, [this] {
        auto c = Client::Connect(sock_);
        return c && c->SendFrame(kAsk) && c->WaitClosed(60s);
      }));
    }
    for (auto& a : askers) EXPECT_TRUE(a.get()) << "a connection did not end without an answer";
    // 192 MiB arrived in all. Each body grows by doubling, and the allocator
    // keeps the smaller buffers it outgrew for a moment, so the peak is up to
    // half as much again, by how the six interleave; copying each body once
    // more would pass the bound.
    constexpr size_t kArrived = size_t{6 * 32} << 20;
    if (!kSanitized) {
      const size_t peak = StatusBytes(app->pid(), "VmHWM");
      EXPECT_LT(peak, idle + kArrived * 3 / 2)
          << "peak " << (peak >> 20) << " MiB, " << (idle >> 20) << " MiB idle";
    }
    ExpectServing(sock_, "after the huge answers");
    app->ExpectCleanStop(5s);
  }
}

// Whoever can connect has requests signed as this installation: the socket is
// the owner's alone, whatever the mask the app was started with.
TEST_F(HostileTest, TheSocketIsTheOwnersAloneWhateverTheMask) {
  auto app = Start(Opts(sock_, broker_.url(kPrefix), "umask 000"));
  struct stat st;
  ASSERT_EQ(stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ExpectServing(sock_, "mode 600");
  app->ExpectCleanStop(5s);
}

// A second instance takes the path over; the first one's clean-up leaves the
// second one's socket alone.
TEST_F(HostileTest, AnInstanceThatStopsLeavesTheNextOnesSocket) {
  auto first = Start(Opts(sock_, broker_.url(kPrefix)));
  auto second = Start(Opts(sock_, broker_.url(kPrefix)));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(5s), 0) << first->Stderr();
  EXPECT_TRUE(Exists(sock_));
  ExpectServing(sock_, "after the first instance stopped");
  second->ExpectCleanStop(5s);
}

// Under a system configuration that allows TLS 1.0, a broker that speaks
// nothing newer than TLS 1.1 is refused; the call fails, the app serves on.
TEST_F(HostileTest, ABrokerBelowTls12IsRefusedWhateverTheSystemAllows) {
  const std::string openssl = "/usr/bin/openssl";
  if (!Exists(openssl)) GTEST_SKIP() << "the openssl program is not installed";
  auto [made, why] = RunToEnd({{openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-keyout", dir_ / "key.pem", "-out", dir_ / "cert.pem", "-days", "2", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                               {},
                               dir_.path()});
  ASSERT_EQ(made, 0) << why;
  WriteFileOrDie(dir_ / "permissive.cnf",
                 "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                 "[tls]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n");
  const std::map<std::string, std::optional<std::string>> permissive = {
      {"OPENSSL_CONF", dir_ / "permissive.cnf"}, {"SSL_CERT_FILE", dir_ / "cert.pem"}};
  Process old_tls({{openssl, "s_server", "-accept", "127.0.0.1:0", "-cert", dir_ / "cert.pem", "-key",
                    dir_ / "key.pem", "-tls1_1", "-www"},
                   permissive,
                   dir_.path()});
  // It names the port it took once it listens: "ACCEPT 127.0.0.1:PORT".
  std::smatch port;
  std::string said;
  for (int i = 0; i < 100 && !std::regex_search(said, port, std::regex("ACCEPT 127\\.0\\.0\\.1:(\\d+)\n")); ++i) {
    old_tls.WaitForStdout("ACCEPT", 100ms);
    said = old_tls.Stdout();
  }
  ASSERT_FALSE(port.empty()) << said << old_tls.Stderr();

  AppProcess::Options opts = Opts(sock_, "https://127.0.0.1:" + port[1].str() + kPrefix);
  opts.env.insert(permissive.begin(), permissive.end());
  auto app = Start(opts);
  auto c = Client::Connect(sock_);
  ASSERT_TRUE(c);
  std::string answer = c->Call(kAsk).value_or("<none>");
  EXPECT_EQ(answer.rfind(R"({"type":"err","req_id":"a","error":"backend: POST /io.orvel.wayfern/v1/ask: )", 0), 0u)
      << answer;
  EXPECT_NE(answer.find("protocol version"), std::string::npos) << answer;
  ExpectServing(sock_, "after the refused handshake");
  app->ExpectCleanStop(5s);
}

}  // namespace
}  // namespace wayfern::test
