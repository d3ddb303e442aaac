// The app's memory against peers that announce much and send little, bursts
// of large calls, and a peer that never reads its answer: what the app holds
// follows what arrived, and goes back once the peers are done, whatever the
// others do. The figures are read from /proc in the release build; under a
// sanitizer, whose shadow memory and quarantine decide the resident set, only
// the behaviour is checked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/frame_client.h"
#include "support/raw_broker.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace wayfern::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

const std::string kHelp = R"({"type":"req","req_id":"h","method":"wayfern.help"})";

// The bytes the process has read so far (/proc/PID/io, rchar).
size_t BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// The minor page faults of the process so far (/proc/PID/stat, field 10).
size_t MinorFaults(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));  // after "pid (comm) "
  std::string field;
  for (int i = 3; i <= 10 && rest >> field; ++i) {
  }
  return std::stoul(field);
}

// A JSON object of about `bytes` bytes: one long string member.
std::string LargeObject(size_t bytes) { return R"({"site":"s","task":")" + std::string(bytes, 'x') + R"("})"; }

std::string Ask(const std::string& payload) {
  return R"({"type":"req","req_id":"a","method":"wayfern.ask","payload":)" + payload + "}";
}

class MemoryTest : public ::testing::Test {
 protected:
  // A broker that answers every request of a connection with `answer`.
  void AnswerWith(std::string answer) {
    auto response = std::make_shared<const std::string>("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                        "Content-Length: " +
                                                        std::to_string(answer.size()) + "\r\n\r\n" + answer);
    broker_.Handle([response](RawBroker& b, int fd) {
      while (b.ReadRequest(fd)) {
        if (!SendAll(fd, *response)) return;
      }
    });
  }

  void Start() {
    app_ = std::make_unique<AppProcess>(
        AppProcess::Options{.dir = dir_.path(), .socket = sock_, .backend_url = broker_.url("/io.orvel.wayfern")});
    ASSERT_TRUE(app_->WaitListening()) << app_->Stderr();
    // The first call's one-time costs, before the figure everything is held to.
    auto c = Client::Connect(sock_);
    ASSERT_TRUE(c && c->Call(kHelp));
    idle_ = StatusBytes(app_->pid(), "VmRSS");
  }

  // Answers help, and its resident set comes back to at most twice what it
  // was at the start (plus `held`) within a bounded wait.
  void ExpectSettles(size_t held, const std::string& after) {
    auto c = Client::Connect(sock_, 5s);
    ASSERT_TRUE(c && c->Call(kHelp)) << after;
    if (kSanitized) return;
    const size_t bound = 2 * idle_ + held;
    size_t rss = 0;
    EXPECT_TRUE(WaitUntil([&] { return (rss = StatusBytes(app_->pid(), "VmRSS")) <= bound; }, 20s))
        << after << ": " << rss / kKiB << " KiB resident, " << idle_ / kKiB << " KiB before";
    RecordProperty("idle_kib", std::to_string(idle_ / kKiB));
    RecordProperty("settled_kib", std::to_string(rss / kKiB));

  }

  // `n` concurrent connections, each making `calls` asks of `ask` in turn,
  // reading every answer; true when every answer was a reply.
  bool Burst(int n, int calls, const std::string& ask) {
    std::vector<std::future<bool>> callers;
    for (int i = 0; i < n; ++i) {
      callers.push_back(std::async(std::launch::async, [&] {
        auto c = Client::Connect(sock_);
        for (int k = 0; c && k < calls; ++k) {
          std::optional<std::string> answer = c->Call(ask);
          if (!answer || answer->rfind(R"({"type":"reply")", 0) != 0) return false;
        }
        return c.has_value();
      }));
    }
    bool ok = true;
    for (auto& c : callers) ok = c.get() && ok;
    return ok;
  }

  TempDir dir_;
  std::string sock_ = dir_ / "app.sock";
  RawBroker broker_;
  std::unique_ptr<AppProcess> app_;
  size_t idle_ = 0;
};

// Peers that announce frames of 1 MiB and send a header only, or the
// header and 64 KiB: the app holds about what they sent, not what they
// announced (300 MiB), and hands it back when they go.
TEST_F(MemoryTest, AnnouncedFramesCostWhatArrivedAndGoBackWithThePeers) {
  Start();
  const pid_t pid = app_->pid();
  constexpr int kPeers = 150;
  const std::string header("\x00\x10\x00\x00", 4);  // 1 MiB announced
  const std::string some(64 * kKiB, ' ');           // white space before a body that never comes
  const size_t read0 = BytesRead(pid);
  std::vector<Client> peers;
  for (int i = 0; i < 2 * kPeers; ++i) {
    auto c = Client::Connect(sock_);
    ASSERT_TRUE(c) << "peer " << i;
    ASSERT_TRUE(c->SendRaw(i < kPeers ? header : header + some)) << "peer " << i;
    peers.push_back(std::move(*c));
  }
  const size_t sent = 2 * kPeers * header.size() + kPeers * some.size();
  ASSERT_TRUE(WaitUntil([&] { return BytesRead(pid) - read0 >= sent; }, 20s)) << "the app read "
                                                                               << BytesRead(pid) - read0;
  // A call on another connection after all of it was read, so that every
  // body's room has been made.
  auto control = Client::Connect(sock_);
  ASSERT_TRUE(control && control->Call(kHelp));
  RecordProperty("peak_kib", std::to_string(StatusBytes(pid, "VmHWM") / kKiB));
  if (!kSanitized) {
    // 9.4 MiB arrived; room for twice that, and each connection's thread
    // costs some stack and allocator state besides.
    EXPECT_LT(StatusBytes(pid, "VmHWM"), idle_ + 96 * kMiB)
        << "peak " << StatusBytes(pid, "VmHWM") / kKiB << " KiB, " << idle_ / kKiB << " KiB before";
  }
  peers.clear();
  ExpectSettles(4 * kMiB, "after the peers left");
  app_->ExpectCleanStop();
}

// A peer that sends a large ask and never reads the answer holds its own
// call's buffers, no more: the memory of a burst of large asks on other
// connections goes back as it would without it.
TEST_F(MemoryTest, APeerThatNeverReadsHoldsOnlyItsOwnBuffers) {
  AnswerWith(LargeObject(900 * kKiB));
  Start();
  const std::string ask = Ask(LargeObject(900 * kKiB));
  auto deaf = Client::Connect(sock_);
  ASSERT_TRUE(deaf && deaf->SendFrame(ask));
  // Its answer is larger than the socket's buffers: the app is stuck writing it.
  ASSERT_TRUE(broker_.WaitRequests(1, 20s));
  ASSERT_TRUE(Burst(16, 4, ask)) << "a caller beside the deaf peer got no answer";
  // Its frame, its answer and its answer's frame: a few MiB.
  ExpectSettles(8 * kMiB, "after a burst beside a peer that never reads");
  deaf.reset();
  app_->ExpectCleanStop();
}

// After a burst of large asks, a steady stream of small calls from two
// connections reuses what is there: no call pays a page fault for memory
// handed back and taken again.
TEST_F(MemoryTest, SmallCallsAfterABurstFaultNoPagesIn) {
  AnswerWith(LargeObject(900 * kKiB));
  Start();
  ASSERT_TRUE(Burst(16, 2, Ask(LargeObject(900 * kKiB))));
  ASSERT_TRUE(Burst(2, 200, kHelp));  // the steady state's own first costs
  const size_t faults0 = MinorFaults(app_->pid());
  constexpr int kCalls = 2000;
  ASSERT_TRUE(Burst(2, kCalls, kHelp));
  const size_t faults = MinorFaults(app_->pid()) - faults0;
  RecordProperty("page_faults", std::to_string(faults));
  // Handing the heap back and faulting it in again would cost every call
  // pages of its 8 KiB answer; a fault now and then is the kernel's own. A
  // sanitizer's quarantine keeps freed memory from being reused at once.
  if (!kSanitized) {
    EXPECT_LT(faults, static_cast<size_t>(2 * kCalls) / 10) << faults << " page faults in " << 2 * kCalls << " calls";
  }
  app_->ExpectCleanStop();
}

}  // namespace
}  // namespace wayfern::test
