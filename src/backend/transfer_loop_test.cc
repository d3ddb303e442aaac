// Debian packages these tests need: libcurl4-openssl-dev, libcpp-httplib-dev,
// pkg-config (for cpp-httplib's build flags) and libgtest-dev.
//
// The transfers here go to a broker stub on 127.0.0.1 and never through a
// proxy, whatever the environment says.
#include "backend/transfer_loop.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/broker_fake.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace wayfern::backend {
namespace {

using namespace std::chrono_literals;
using Outcome = TransferLoop::Outcome;
using test::Event;
using test::WaitUntil;

// A POST of `body` to `url`, or a GET when `body` is empty, on `easy` if given.
std::shared_ptr<Transfer> NewTransfer(const std::string& url, const std::string& body = "",
                                      CURL* easy = nullptr) {
  auto t = std::make_shared<Transfer>(size_t{1} << 20, easy);
  curl_easy_setopt(t->easy(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(t->easy(), CURLOPT_PROXY, "");
  if (!body.empty()) curl_easy_setopt(t->easy(), CURLOPT_COPYPOSTFIELDS, body.c_str());
  return t;
}

// Runs `t` and tells how it went: the answer's body, or how it ended instead.
std::string RunToText(TransferLoop& loop, const std::shared_ptr<Transfer>& t, const ContextPtr& ctx) {
  switch (loop.Run(t, ctx)) {
    case Outcome::kCompleted: return t->result == CURLE_OK ? t->body : "failed: " + t->ErrorText();
    case Outcome::kCancelled: return "cancelled";
    case Outcome::kClosed: return "closed";
  }
  return "unknown outcome";
}

std::unique_ptr<TransferLoop> StartLoop() {
  auto loop = TransferLoop::Start(4);
  EXPECT_TRUE(loop.ok()) << loop.error().message();
  return loop.ok() ? std::move(loop).value() : nullptr;
}

class TransferLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void SetUp() override { ASSERT_NE(loop_, nullptr); }

  std::string Fetch(const std::string& path, const ContextPtr& ctx) {
    return RunToText(*loop_, NewTransfer(broker_.url() + path), ctx);
  }

  test::FakeBroker broker_{72};
  std::unique_ptr<TransferLoop> loop_ = StartLoop();
};

TEST(TransferLoopThread, IoThreadBlocksTerminationSignals) {
  auto tasks = [] {
    std::set<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      ids.insert(e.path().filename());
    }
    return ids;
  };
  auto before = tasks();
  auto loop = StartLoop();
  ASSERT_NE(loop, nullptr);
  int started = 0;
  for (const auto& id : tasks()) {
    if (before.count(id)) continue;
    ++started;
    std::string status = test::ReadFileOrEmpty("/proc/self/task/" + id + "/status");
    size_t at = status.find("SigBlk:");
    ASSERT_NE(at, std::string::npos);
    unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
    EXPECT_TRUE(blocked & (1ULL << (SIGINT - 1))) << "thread " << id << " takes SIGINT";
    EXPECT_TRUE(blocked & (1ULL << (SIGTERM - 1))) << "thread " << id << " takes SIGTERM";
    EXPECT_TRUE(blocked & (1ULL << (SIGPIPE - 1))) << "thread " << id << " takes SIGPIPE";
  }
  EXPECT_GE(started, 1);
}

// The first transfer on an idle loop runs on its caller's thread. Transfers
// started meanwhile must be served by it, must go on when it is cancelled,
// and a lone transfer afterwards must find the loop free again.
TEST_F(TransferLoopTest, CallsAreServedWhicheverThreadRunsTheTransfers) {
  Event slow_arrived, slow2_arrived, release;
  broker_.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/slow") slow_arrived.Notify();
    if (req.path == "/slow2") slow2_arrived.Notify();
    if (req.path.starts_with("/slow")) release.WaitFor(30s);
    res.status = 200;
    res.set_content("{\"path\":\"" + req.path + "\"}", "application/json");
  });
  auto in_time = [] { return Context::WithTimeout(Context::Background(), 20s); };

  auto first_ctx = Context::WithCancel(Context::Background());
  auto first = std::async(std::launch::async, [&] { return Fetch("/slow", first_ctx); });
  ASSERT_TRUE(slow_arrived.WaitFor(10s));
  EXPECT_EQ(Fetch("/fast", in_time()), "{\"path\":\"/fast\"}");

  auto second = std::async(std::launch::async, [&] { return Fetch("/slow2", in_time()); });
  ASSERT_TRUE(slow2_arrived.WaitFor(10s));
  first_ctx->Cancel();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), "cancelled");
  release.Notify();
  ASSERT_EQ(second.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(second.get(), "{\"path\":\"/slow2\"}");

  EXPECT_EQ(Fetch("/last", in_time()), "{\"path\":\"/last\"}");
}

// The thread a transfer ran on, taken from libcurl's progress callback, which
// runs on whichever thread drives the loop.
struct ThreadProbe {
  std::mutex mu;
  std::thread::id id;
};

int RecordThread(void* probe, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<ThreadProbe*>(probe);
  std::lock_guard<std::mutex> lock(p->mu);
  p->id = std::this_thread::get_id();
  return 0;
}

std::shared_ptr<Transfer> ProbedTransfer(const std::string& url, ThreadProbe* probe) {
  auto t = NewTransfer(url);
  curl_easy_setopt(t->easy(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(t->easy(), CURLOPT_XFERINFOFUNCTION, &RecordThread);
  curl_easy_setopt(t->easy(), CURLOPT_XFERINFODATA, probe);
  return t;
}

// Once the I/O thread has taken over the transfers of a finished driving call
// and they have ended too, it must let go of the loop: a lone transfer after
// that runs on its caller's thread again.
TEST_F(TransferLoopTest, ALoneTransferRunsOnItsCallersThreadOnceTheLoopIsIdle) {
  Event arrived1, arrived2, release1, release2;
  broker_.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/slow1") {
      arrived1.Notify();
      release1.WaitFor(30s);
    } else if (req.path == "/slow2") {
      arrived2.Notify();
      release2.WaitFor(30s);
    }
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  const ContextPtr bg = Context::Background();
  ThreadProbe p1, p2;
  auto t1 = ProbedTransfer(broker_.url() + "/slow1", &p1);
  auto t2 = ProbedTransfer(broker_.url() + "/slow2", &p2);

  auto first = std::async(std::launch::async, [&] { return loop_->Run(t1, bg); });
  ASSERT_TRUE(arrived1.WaitFor(10s));
  auto second = std::async(std::launch::async, [&] { return loop_->Run(t2, bg); });
  ASSERT_TRUE(arrived2.WaitFor(10s));
  // The first call ends while the second runs: the I/O thread takes over.
  release1.Notify();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), Outcome::kCompleted);
  release2.Notify();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), Outcome::kCompleted);

  // The I/O thread lets go within moments of its last transfer; one that
  // kept the loop would serve every call made meanwhile itself.
  bool on_caller = false;
  for (int i = 0; i < 15 && !on_caller; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    ThreadProbe p;
    ASSERT_EQ(loop_->Run(ProbedTransfer(broker_.url() + "/fast", &p), bg), Outcome::kCompleted);
    std::lock_guard<std::mutex> lock(p.mu);
    on_caller = p.id == std::this_thread::get_id();
  }
  EXPECT_TRUE(on_caller) << "lone transfers kept running on the I/O thread";
}

// On a lane each transfer runs on its caller's thread, the connection of one
// serves the next, and a cancel ends a transfer at once (the caller waits in
// curl_multi_poll, which the cancel must wake).
TEST_F(TransferLoopTest, ALaneRunsEachTransferOnItsCallerAndKeepsItsConnection) {
  Event slow_arrived, release;
  broker_.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/slow") {
      slow_arrived.Notify();
      release.WaitFor(30s);
    }
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  auto made = TransferLoop::StartLane();
  ASSERT_TRUE(made.ok()) << made.error().message();
  TransferLoop& lane = **made;

  const ContextPtr bg = Context::Background();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("transfer " + std::to_string(i));
    ThreadProbe p;
    auto t = ProbedTransfer(broker_.url() + "/fast", &p);
    ASSERT_EQ(lane.Run(t, bg), Outcome::kCompleted);
    EXPECT_EQ(t->result, CURLE_OK) << t->ErrorText();
    long opened = -1;
    curl_easy_getinfo(t->easy(), CURLINFO_NUM_CONNECTS, &opened);
    EXPECT_EQ(opened, i == 0 ? 1 : 0) << "connections opened";
    std::lock_guard<std::mutex> lock(p.mu);
    EXPECT_EQ(p.id, std::this_thread::get_id());
  }

  auto ctx = Context::WithCancel(bg);
  auto slow = std::async(std::launch::async,
                         [&] { return RunToText(lane, NewTransfer(broker_.url() + "/slow"), ctx); });
  ASSERT_TRUE(slow_arrived.WaitFor(10s));
  ctx->Cancel();
  ASSERT_EQ(slow.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(slow.get(), "cancelled");
  release.Notify();
  // The cancelled transfer's connection is given up; the lane goes on.
  EXPECT_EQ(RunToText(lane, NewTransfer(broker_.url() + "/fast"), bg), "{}");
}

// Deadlines that fall before, during and after the exchange race the answer;
// each transfer must still end with its answer or as cancelled by its
// deadline. Each caller hands its handle on to its next transfer as soon as
// Run returns, as the client does.
TEST_F(TransferLoopTest, DeadlinesRacingAnswersEndCleanly) {
  broker_.Handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(req.body, "application/json");
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      CURL* easy = nullptr;
      for (int j = 0; j < 25; ++j) {
        auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds((i * 25 + j) % 16));
        std::string body = "[" + std::to_string(i * 25 + j) + "]";
        auto t = NewTransfer(broker_.url() + "/r", body, easy);
        std::string got = RunToText(*loop_, t, ctx);
        easy = t->ReleaseEasy();
        if (got != body) {
          EXPECT_EQ(got, "cancelled");
          EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded())) << ctx->Err().message();
        }
      }
      curl_easy_cleanup(easy);
    });
  }
  for (auto& t : threads) t.join();
}

// Destroying the loop ends the transfers still running as closed, whether a
// calling thread or the I/O thread drives them.
TEST_F(TransferLoopTest, DestroyingTheLoopEndsItsTransfersAsClosed) {
  struct Held {
    Event arrived, release;
  };
  // Shared with the handler, which may still be returning when the test ends.
  auto held = std::make_shared<std::array<Held, 4>>();
  broker_.Handle([held](const httplib::Request& req, httplib::Response& res) {
    Held& h = (*held)[std::stoi(req.path.substr(1))];
    h.arrived.Notify();
    h.release.WaitFor(30s);
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  const ContextPtr bg = Context::Background();
  for (int c = 0; c < 2; ++c) {
    const bool thread_drives = c == 1;
    SCOPED_TRACE(thread_drives ? "the I/O thread drives" : "a caller drives");
    auto loop = StartLoop();
    ASSERT_NE(loop, nullptr);
    Held& h1 = (*held)[2 * c];
    Held& h2 = (*held)[2 * c + 1];
    // The callers hold the loop itself, not `loop`, which is reset under them.
    TransferLoop& running = *loop;
    auto run = [&](int n) {
      return RunToText(running, NewTransfer(broker_.url() + "/" + std::to_string(n)), bg);
    };
    auto first = std::async(std::launch::async, run, 2 * c);
    ASSERT_TRUE(h1.arrived.WaitFor(10s));
    auto second = std::async(std::launch::async, run, 2 * c + 1);
    ASSERT_TRUE(h2.arrived.WaitFor(10s));
    if (thread_drives) {
      // The driving caller ends, and the I/O thread takes the second over.
      h1.release.Notify();
      ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(first.get(), "{}");
    }
    loop.reset();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), "closed");
    if (!thread_drives) {
      ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(first.get(), "closed");
    }
  }
  for (Held& h : *held) h.release.Notify();
}

}  // namespace
}  // namespace wayfern::backend
