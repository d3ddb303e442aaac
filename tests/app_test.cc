// The wayfern-app process as the daemon sees it: command line, start-up,
// the socket server and shutdown on signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "base/context.h"
#include "base/error.h"
#include "support/app_process.h"
#include "support/frame_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace wayfern::test {
namespace {

// Compared as a whole, so the order of the flags and the spacing both count. It is built before
// the tests run and starts with AppPath(), which must therefore work that early.
const std::string kUsage =
    "Usage of " + AppPath() +
    ":\n"
    "  -addr string\n    \tdaemon address (unused by this app)\n"
    "  -cap-state string\n    \tspend-cap state path (unused by this app)\n"
    "  -db string\n    \tper-app sqlite path (unused: this app is stateless)\n"
    "  -identity string\n    \tper-app ed25519 identity path (used to sign managed-broker requests)\n"
    "  -manifest string\n    \tpath to the pinned manifest.json (its dir is the app root)\n"
    "  -socket string\n    \tunix socket path to listen on (provided by the orvel daemon)\n";

// One log line: the local date and time, then the message.
const std::string kStamp = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";
// The message is used as a regular expression, so callers escape parentheses. Since regex_match
// must cover all of stderr and a dot does not match a newline, even a message ending in .+ allows
// only one line.
std::string LogLine(const std::string& message) { return "^" + kStamp + message + "\n$"; }

class AppTest : public ::testing::Test {
 protected:
  // Runs the app with `args` in the temporary folder.
  Process::Options Opts(std::vector<std::string> args) {
    return AppProcess::Bare(dir_.path(), std::move(args));
  }
  // The usual daemon command line.
  AppProcess::Options Serving() {
    // Built anew on each call from the current sock_, so a test can change the path and ask again.
    // The extra arguments are flags the usage text calls unused; the app must still accept them.
    return {.dir = dir_.path(),
            .socket = sock_,
            .manifest = dir_ / "manifest.json",
            .args = {"--addr", "127.0.0.1:1", "--db", "x.db", "--cap-state", "cap"}};
  }
  // Directory order is unspecified, so the result suits a test for emptiness but not a comparison
  // with a list.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    return names;
  }

  // Leaves a socket file at `path`, as a run that was killed does.
  void LeaveSocket(const std::string& path) {
    AppProcess::Options o = Serving();
    o.socket = path;
    AppProcess killed(o);
    ASSERT_TRUE(Client::Connect(path));
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::is_socket(path));
  }

  TempDir dir_;
  // Must stay below dir_: members are initialised in the order they are declared, and this one
  // uses it.
  std::string sock_ = dir_ / "app.sock";
};

TEST_F(AppTest, NoArgumentsNeedsTheSocketAndTouchesNothing) {
  auto [status, err] = RunToEnd(Opts({}));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_match(err, std::regex(LogLine("wayfern-app: --socket is required \\(the orvel daemon supplies it\\)"))))
      << err;
  EXPECT_TRUE(Entries().empty());

  // An empty value counts as no socket. An identity path is given this time, and the folder
  // staying empty shows that the socket is checked before an identity is created.
  std::tie(status, err) = RunToEnd(Opts({"--socket=", "--identity", "id"}));
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("--socket is required"), std::string::npos);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(AppTest, HelpRequestsPrintTheUsageAndExitZero) {
  // One dash or two make no difference, and a value given to help is ignored.
  for (const char* flag : {"-h", "--h", "-help", "--help", "--help=yes"}) {
    auto [status, err] = RunToEnd(Opts({"--socket", sock_, flag}));
    EXPECT_EQ(status, 0) << flag;
    EXPECT_EQ(err, kUsage) << flag;
  }
}

// Status 2 sets a malformed command line apart from a start-up failure, which gives 1. Messages
// about a known or unknown flag name it with one dash however it was typed, so --verbose is
// reported as -verbose, while a syntax error repeats the argument as written. These messages carry
// no time stamp.
TEST_F(AppTest, CommandLineErrorsExitTwoWithTheMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--verbose", "yes"}, "flag provided but not defined: -verbose"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--manifest", "m.json", "--socket"}, "flag needs an argument: -socket"},
      {{"---socket=x"}, "bad flag syntax: ---socket=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto [status, err] = RunToEnd(Opts(c.args));
    EXPECT_EQ(status, 2) << c.message;
    EXPECT_EQ(err, c.message + "\n" + kUsage);
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_F(AppTest, ParsingStopsAtABareWordOrDashes) {
  // --identity after the stop is never seen, so the Signer has no path.
  for (const char* stop : {"word", "-", "--"}) {
    // Getting as far as the identity error proves that --socket, placed before the stop, was read.
    auto [status, err] = RunToEnd(Opts({"--socket", sock_, stop, "--identity", dir_ / "id.json"}));
    EXPECT_EQ(status, 1) << stop;
    EXPECT_TRUE(std::regex_match(
        err, std::regex(LogLine("wayfern-app: managed adapter: --identity is required \\(the daemon supplies it\\)"))))
        << err;
  }
  // A flag's value is the next argument, whatever it looks like; the last one wins.
  auto [status, err] = RunToEnd(Opts({"-socket", "--identity", "--socket=", "--identity", "--nope"}));
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("--socket is required"), std::string::npos) << err;
}

TEST_F(AppTest, StartUpFailuresAreOneLogLineAndStatusOne) {
  // A directory at this path makes the read fail whatever the user's permissions are, and unlike a
  // missing file it does not lead to a new identity.
  std::filesystem::create_directory(dir_ / "identity.json");
  auto [status, err] = RunToEnd(AppProcess::Command(Serving()));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_match(
      err, std::regex(LogLine("wayfern-app: managed adapter: read identity " + dir_ / "identity.json" + ": .+"))))
      << err;
  std::filesystem::remove(dir_ / "identity.json");

  // A base URL the Client rejects; the identity made by this start stays.
  AppProcess::Options opts = Serving();
  opts.backend_url = "///";
  std::tie(status, err) = RunToEnd(AppProcess::Command(opts));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_match(
      err, std::regex(LogLine("wayfern-app: backend config: backend: BaseURL is required"))))
      << err;
  // The identity is there and the socket is not, which fixes the order: identity first, then the
  // backend settings, and listening only after both.
  EXPECT_EQ(ReadFileOrEmpty(dir_ / "identity.json").size(), 176u);
  EXPECT_FALSE(Exists(sock_));
}

TEST_F(AppTest, ServesUntilSigtermThenRemovesTheSocket) {
  AppProcess app(Serving());
  auto c = Client::Connect(sock_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Call(R"({"type":"req","req_id":"1","method":"wayfern.nope"})"),
            R"({"type":"err","req_id":"1","error":"method not found: wayfern.nope"})");
  // An idle connection stays open; the signal does not wait for it.
  app.ExpectCleanStop();
  // A connection thread that finds the context cancelled between two frames
  // says so; nothing else may be logged.
  const std::vector<std::string> closed = ServedConnectionErrors(app.LogLines(), sock_);
  EXPECT_TRUE(closed.empty() || closed == std::vector<std::string>{ErrCanceled().message()}) << app.Stderr();
  EXPECT_TRUE(Exists(dir_ / "identity.json")) << "the identity is created on the first start";
}

TEST_F(AppTest, ASecondSignalDuringShutdownChangesNothing) {
  for (int first : {SIGTERM, SIGINT}) {
    AppProcess app(Serving());
    // A signal sent too early could arrive before the app handles it, and the default action would
    // then kill the process.
    ASSERT_TRUE(app.WaitForStderr("listening on"));
    app.Signal(first);
    // The second signal is SIGINT in both rounds, so one round mixes the two signals and the other
    // repeats the same one.
    app.Signal(SIGINT);
    app.ExpectCleanStop();
  }
}

TEST_F(AppTest, ReplacesASocketOrAnEmptyFolderLeftAtTheSocketPath) {
  for (int round = 0; round < 2; ++round) {
    if (round == 0) LeaveSocket(sock_);
    if (round == 1) std::filesystem::create_directory(sock_);
    AppProcess app(Serving());
    auto c = Client::Connect(sock_);
    ASSERT_TRUE(c) << round;
    EXPECT_TRUE(c->Call(R"({"type":"req","method":"x"})")) << round;
    app.ExpectCleanStop();
  }
}

// Whatever else is at the path stays as it was, links and what they name
// included, and the app does not start.
TEST_F(AppTest, LeavesAnythingElseAtTheSocketPathAndExits) {
  namespace fs = std::filesystem;
  const std::string notes = dir_ / "notes.txt", empty = dir_ / "empty", old_sock = dir_ / "old.sock";
  WriteFileOrDie(notes, "my notes\n");
  fs::create_directory(empty);
  LeaveSocket(old_sock);
  struct Row {
    const char* name;
    std::function<void(const std::string&)> plant;
  } rows[] = {
      {"regular file", [](const std::string& p) { WriteFileOrDie(p, "my notes\n"); }},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"link to a file", [&](const std::string& p) { fs::create_symlink(notes, p); }},
      {"link to an empty folder", [&](const std::string& p) { fs::create_symlink(empty, p); }},
      {"link to a socket", [&](const std::string& p) { fs::create_symlink(old_sock, p); }},
      {"link to nothing", [&](const std::string& p) { fs::create_symlink(dir_ / "missing", p); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(sock_);
    row.plant(sock_);
    const fs::file_type type = fs::symlink_status(sock_).type();
    auto [status, err] = RunToEnd(AppProcess::Command(Serving()));
    EXPECT_EQ(status, 1);
    // Past the 20 bytes of date and time ("2026/12/15 23:54:22 ").
    EXPECT_TRUE(std::regex_match(err, std::regex(LogLine(".*")))) << err;
    EXPECT_EQ(err.substr(std::min<size_t>(20, err.size())),
              "wayfern-app: serve: listen " + sock_ + ": bind: Address already in use\n");
    EXPECT_EQ(fs::symlink_status(sock_).type(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(ReadFileOrEmpty(sock_), "my notes\n");
    }
  }
  EXPECT_EQ(ReadFileOrEmpty(notes), "my notes\n");
  EXPECT_TRUE(fs::is_directory(empty));
  EXPECT_TRUE(fs::is_socket(old_sock));
}

TEST_F(AppTest, CannotListenIsFatal) {
  std::filesystem::create_directory(sock_);
  // The file inside keeps the directory from being removed as an empty one would be. The app must
  // fail and leave it alone, since clearing the path recursively would destroy someone's data.
  WriteFileOrDie(sock_ + "/keep", "x");
  auto [status, err] = RunToEnd(AppProcess::Command(Serving()));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_match(err, std::regex(LogLine("wayfern-app: serve: listen " + sock_ + ": bind: .+")))) << err;
  EXPECT_TRUE(Exists(sock_ + "/keep"));

  // Now the parent folder is missing, so bind itself fails and the system's wording is known.
  sock_ = dir_ / "missing/app.sock";
  std::tie(status, err) = RunToEnd(AppProcess::Command(Serving()));
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("wayfern-app: serve: listen " + sock_ + ": bind: No such file or directory"), std::string::npos)
      << err;
}

// A socket path is the daemon's to choose; whatever it holds, a line that
// names it is one line, its control characters escaped.
TEST_F(AppTest, APathWithControlCharactersIsLoggedOnOneLine) {
  const std::string odd = "a\x1b[31m\nforged line";
  sock_ = dir_ / (odd + ".sock");
  {
    AppProcess app(Serving());
    ASSERT_TRUE(app.WaitListening(std::chrono::seconds(10))) << app.Stderr();
    app.ExpectCleanStop();
    EXPECT_EQ(app.Stderr().find('\x1b'), std::string::npos) << app.Stderr();
    ServedConnectionErrors(app.LogLines(), EscapeControls(sock_));
  }
  sock_ = dir_ / (odd + "/app.sock");  // no such folder
  auto [status, err] = RunToEnd(AppProcess::Command(Serving()));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(
      err.find("wayfern-app: serve: listen " + EscapeControls(sock_) + ": bind: No such file or directory"),
      std::string::npos)
      << err;
}

TEST_F(AppTest, ConnectionErrorsAreLoggedAndEndOnlyThatConnection) {
  AppProcess app(Serving());
  auto quiet = Client::Connect(sock_);
  ASSERT_TRUE(quiet);
  {
    auto gone = Client::Connect(sock_);  // connects and closes: no log line
    ASSERT_TRUE(gone);
  }
  auto bad = Client::Connect(sock_);
  ASSERT_TRUE(bad->SendRaw(std::string("\x00\x10\x00\x01", 4)));
  EXPECT_TRUE(bad->WaitClosed());
  ASSERT_TRUE(app.WaitForStderr("conn closed with error"));
  EXPECT_TRUE(quiet->Call(R"({"type":"req","req_id":"still","method":"m"})"));
  auto fresh = Client::Connect(sock_);
  EXPECT_TRUE(fresh->Call(R"({"type":"req","req_id":"new","method":"m"})"));

  app.ExpectCleanStop();
  // Listening, then the one connection's error; connections still open at
  // the signal may each say they found the context cancelled.
  const std::vector<std::string> closed = ServedConnectionErrors(app.LogLines(), sock_);
  ASSERT_FALSE(closed.empty()) << app.Stderr();
  EXPECT_EQ(closed[0], "ipc serve: read: ipc: frame exceeds max size");
  for (size_t i = 1; i < closed.size(); ++i) EXPECT_EQ(closed[i], ErrCanceled().message()) << app.Stderr();
}

TEST_F(AppTest, ServesManyConnectionsAtOnce) {
  AppProcess app(Serving());
  ASSERT_TRUE(app.WaitForStderr("listening on"));
  std::vector<Client> clients;
  for (int i = 0; i < 200; ++i) {
    auto c = Client::Connect(sock_);
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(*c));
  }
  // Every connection holds a request before any answer is read.
  for (size_t i = 0; i < clients.size(); ++i) {
    // The connections all stay open, so a server that finished one before turning to the next
    // would answer the first and leave the second waiting for ever.
    ASSERT_TRUE(clients[i].SendFrame(R"({"type":"req","req_id":")" + std::to_string(i) + R"(","method":"m"})"));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    // Each answer must carry the id sent on that same connection, so replies crossing over would
    // show.
    EXPECT_EQ(clients[i].ReadFrame(),
              R"({"type":"err","req_id":")" + std::to_string(i) + R"(","error":"method not found: m"})");
  }
  app.ExpectCleanStop();
}

// The app's own threads now: those named as the process is, which leaves out
// the allocator's, whose number grows with the threads that ever allocated.
size_t ThreadsOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string name;
  std::getline(std::ifstream(proc + "/comm"), name);
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    std::string thread_name;
    if (std::getline(std::ifstream(task.path() / "comm"), thread_name) && thread_name == name) ++n;
  }
  return n;
}

// The app's open descriptors now.
size_t DescriptorsOf(pid_t pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
}

// A connection waiting for a frame holds no thread: neither one just
// accepted, nor one that has called and gone quiet for a second. Each is
// served whenever it calls, and as often; one that hangs up while it waits,
// before its first frame or after some, is closed.
TEST_F(AppTest, IdleConnectionsHoldNoThreadAndAreServedWhenTheyCall) {
  AppProcess app(Serving());
  ASSERT_TRUE(app.WaitForStderr("listening on"));
  const size_t before = ThreadsOf(app.pid());
  const size_t descriptors = DescriptorsOf(app.pid());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Client::Connect(sock_)) << i;  // each hangs up at once
  std::vector<Client> clients;
  for (int i = 0; i < 100; ++i) {
    auto c = Client::Connect(sock_);
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(*c));
  }
  const auto call = [](Client& c, const std::string& id) {
    EXPECT_EQ(c.Call(R"({"type":"req","req_id":")" + id + R"(","method":"m"})"),
              R"({"type":"err","req_id":")" + id + R"(","error":"method not found: m"})");
  };
  // The threads that served the hang-ups may take a moment to end.
  const auto settled = [&] {
    return WaitUntil([&] { return ThreadsOf(app.pid()) <= before + 2; }, std::chrono::seconds(10));
  };
  // Answered, so every connection before it has been accepted.
  call(clients.back(), "last");
  EXPECT_TRUE(settled()) << ThreadsOf(app.pid()) << " threads, " << before << " before the connections";
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      call(clients[i], std::to_string(round) + "." + std::to_string(i));
    }
    EXPECT_TRUE(settled()) << ThreadsOf(app.pid()) << " threads, " << before << " before the connections";
  }
  clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return DescriptorsOf(app.pid()) <= descriptors; }, std::chrono::seconds(10)))
      << DescriptorsOf(app.pid()) << " descriptors open, " << descriptors << " before the connections";
  app.ExpectCleanStop();
  EXPECT_EQ(ServedConnectionErrors(app.LogLines(), sock_), std::vector<std::string>{}) << app.Stderr();
}

TEST_F(AppTest, RestartsOnTheSamePathAfterACleanStop) {
  // The second run must be able to listen on the same path and start with the identity file the
  // first one created.
  for (int run = 0; run < 2; ++run) {
    AppProcess app(Serving());
    auto c = Client::Connect(sock_);
    ASSERT_TRUE(c) << run;
    EXPECT_TRUE(c->Call(R"({"type":"req","method":"m"})"));
    app.Signal(SIGINT);
    EXPECT_EQ(app.Wait(), 0);
  }
}

}  // namespace
}  // namespace wayfern::test
