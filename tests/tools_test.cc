// wayfern-call and wayfern-devbroker as their users run them: the call tool
// against fake apps that misbehave in chosen ways, the broker against
// requests signed here, and the whole path call -> app -> broker and back.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pty.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>

#include "backend/identity.h"
#include "backend/signer.h"
#include "ipc/frame.h"
#include "json/json.h"
#include "support/caller.h"
#include "support/frame_client.h"
#include "support/json_lookup.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace wayfern::testing {
namespace {

// The build supplies these three paths as macros; without them the tests do not compile.
const std::string kCall = WAYFERN_CALL_PATH;
const std::string kBroker = WAYFERN_DEVBROKER_PATH;
const std::string kApp = WAYFERN_APP_PATH;

// A status of -1 stands for a run without an exit status: the time ran out, a signal ended the
// program on its terminal, or forkpty failed.
struct Ran {
  int status;
  std::string out, err;
};

Ran RunCall(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), kCall);
  // The null value removes WAYFERN_SOCKET, so a value set on the test machine does not reach the
  // tool. An unset `input` gives it /dev/null, while an empty string gives it an empty standard
  // input.
  Process p({args, {{"WAYFERN_SOCKET", std::nullopt}}, "", std::move(input)});
  // When the 20 s pass, the result still carries the output collected so far, and the tool is
  // killed as `p` goes.
  std::optional<int> status = p.Wait(20s);
  return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

// Runs wayfern-call with standard output and error on a pseudo-terminal, as a
// person runs it, and returns what the terminal received (in `out`).
Ran RunOnTerminal(std::vector<std::string> args) {
  // This has no time limit of its own, unlike RunCall: the read loop runs until the program lets
  // go of the terminal. Callers therefore pass --timeout, so that the tool ends itself. The
  // environment is passed on unchanged, so callers also name the socket.
  args.insert(args.begin(), kCall);
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change from here to the exec. The
  // list is built before the fork, so the child has nothing left to do but start the program.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  termios raw{};
  cfmakeraw(&raw);  // what the program writes, byte for byte: no \n -> \r\n
  int terminal = -1;
  // The child gets the new terminal as standard input, output and error, so both output streams
  // arrive mixed in the one descriptor read below.
  pid_t pid = forkpty(&terminal, nullptr, &raw, nullptr);
  if (pid < 0) return {-1, "", "forkpty failed"};
  if (pid == 0) {
    execv(argv[0], argv.data());
    // Reached only if the exec failed. _exit leaves without running the test process's exit
    // handlers or flushing its copied buffers a second time; 127 is what a shell reports for a
    // command it cannot find.
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {  // until EIO: the program and its terminal are gone
    ssize_t n = read(terminal, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  // Waiting comes after the reading: a program that filled the terminal's buffer would block on
  // its write and not end while nobody read.
  waitpid(pid, &status, 0);
  close(terminal);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, ""};
}

// ---------------------------------------------------------------------------
// wayfern-call against fake apps.

// A stand-in for the app: listens on a Unix socket and hands each accepted
// connection to `serve`, recording the requests it reads for it.
class FakeApp {
 public:
  using Serve = std::function<void(FakeApp& app, int fd)>;

  // One thread accepts and serves, so connections are handled one after another and a handler that
  // blocks holds up the next. The thread starts in the body, when all members it uses have been
  // constructed.
  FakeApp(const std::string& path, Serve serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the copy leaves out the last byte, so the path stays
    // terminated.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Bind fails if the path exists, even when its server is gone. Tests that start a second app
    // on the same path remove the file first.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        // Counted before the handler runs, so a client that connects and sends nothing counts too.
        // The test of refused payloads relies on this when it expects zero.
        ++connections_;
        serve_(*this, c);
        close(c);
      }
    });
  }

  ~FakeApp() {
    // Wakes the blocked accept, which then fails and ends the thread. It does not touch a
    // connection being served, so the join waits until that handler returns. The socket file stays
    // behind, which one test uses.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  // Reads the next request on `fd` and keeps its body.
  std::optional<ipc::Envelope> Read(int fd) {
    std::optional<std::string> body = ReadFrame(fd);
    // Without a frame there is nothing to record, and the empty result ends the loop in Answer.
    if (!body) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    // Kept as the bytes that came, before parsing, so a test can compare exactly what the tool
    // wrote. The lock is needed because the test's thread reads the list while this one appends.
    requests_.push_back(*body);
    // The result is used unchecked: callers count on the tool to send a valid envelope.
    return *ipc::UnmarshalEnvelope(*body);
  }

  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  int fd_;
  Serve serve_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Answers every request with `body`, its "%s" replaced by the request's req_id.
FakeApp::Serve Answer(std::string body) {
  // The handler outlives this call, so it holds the text by value and fills in a fresh copy for
  // each request. Only the first "%s" is replaced; a text without one, such as "hello", is sent as
  // it is.
  return [body](FakeApp& app, int fd) {
    while (std::optional<ipc::Envelope> req = app.Read(fd)) {
      std::string b = body;
      if (size_t at = b.find("%s"); at != std::string::npos) b.replace(at, 2, req->ReqID);
      SendAll(fd, Frame(b));
    }
  };
}

// Each test gets a new folder and so a socket path nobody uses yet. `sock_` is built from `dir_`
// and must be declared after it.
class CallTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string sock_ = dir_ / "app.sock";
};

TEST_F(CallTest, SendsTheRequestAndPrintsTheReplyPayload) {
  FakeApp app(
      sock_,
      Answer(R"({"type":"reply", "req_id":"%s", "payload":{"a": [1, 2.50e1, {}], "s":"<b>\u00e9 "}})"));
  // The file has a space and line breaks that the expected request lacks: the tool drops white
  // space between tokens but keeps the number as 1.0, not 1.
  WriteFileOrDie(dir_ / "p.json", "{\"site\": \"sec.gov\",\n \"n\": 1.0}\n");
  const std::string sent =
      R"({"type":"req","req_id":"r-1","method":"wayfern.ask","payload":{"site":"sec.gov","n":1.0}})";

  // The payload from the command line, a file and standard input is the same request.
  for (const auto& [payload, input] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"({"site": "sec.gov", "n": 1.0})", std::nullopt},
           {"@" + dir_ / "p.json", std::nullopt},
           {"-", ReadFileOrEmpty(dir_ / "p.json")}}) {
    Ran r = RunCall({"--socket", sock_, "--req-id", "r-1", "wayfern.ask", payload}, input);
    EXPECT_EQ(r.status, 0) << payload << r.err;
    EXPECT_EQ(r.out, "{\"a\":[1,2.50e1,{}],\"s\":\"<b>\\u00e9 \"}\n") << payload;
    EXPECT_EQ(r.err, "");
    // The app records a request before it answers, so after a successful run the last entry is
    // this run's.
    EXPECT_EQ(app.requests().back(), sent);
  }

  Ran r = RunCall({"--socket", sock_, "wayfern.help", "--pretty"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"a\": [\n    1,\n    2.50e1,\n    {}\n  ],\n  \"s\": \"<b>\xc3\xa9 \"\n}\n");
  // Without --req-id the tool makes an id that ends in digits, so a pattern is matched. Without a
  // payload argument the request has no payload member at all, rather than a null one.
  EXPECT_TRUE(std::regex_match(
      app.requests().back(),
      std::regex(R"(\{"type":"req","req_id":"wayfern-call-[0-9]+","method":"wayfern.help"\})")))
      << app.requests().back();

  // The envelope exactly as the app wrote it, white space and all.
  r = RunCall({"--socket", sock_, "--raw", "--req-id=x", "wayfern.help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"type":"reply", "req_id":"x", "payload":{"a": [1, 2.50e1, {}], "s":"<b>\u00e9 "}})"
                   "\n");
}

TEST_F(CallTest, PrettyShowsStringsDecodedAndTheOtherModesAsWritten) {
  // What the app escapes on the wire, beside what must stay escaped.
  const std::string payload =
      R"({"t\u0026":"?a=1\u0026b=\u003cc\u003e\u2028\u2029","keep":"\"\\\n\u0001\ud800 \\u0026"})";
  // The pieces are joined before Answer sees them, and the "%s" of the envelope comes before the
  // payload, so the id goes in the right place.
  FakeApp app(sock_, Answer(R"({"type":"reply","req_id":"%s","payload":)" + payload + "}"));
  Ran r = RunCall({"--socket", sock_, "--pretty", "wayfern.help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"t&\": \"?a=1&b=<c>\xe2\x80\xa8\xe2\x80\xa9\",\n"
            R"(  "keep": "\"\\\n\u0001\ud800 \\u0026")"
            "\n}\n");
  for (const char* mode : {"--compact", "--raw"}) {
    r = RunCall({"--socket", sock_, "--req-id=1", mode, "wayfern.help"});
    EXPECT_EQ(r.status, 0) << r.err;
    // --raw prints the envelope with the id 1 filled in, --compact the payload alone. The payload
    // has no white space between tokens, so compact output equals it byte for byte.
    EXPECT_EQ(r.out, std::string(mode) == "--raw" ? R"({"type":"reply","req_id":"1","payload":)" + payload + "}\n"
                                                  : payload + "\n");
  }
}

TEST_F(CallTest, AnErrAnswerGoesToStandardErrorWithStatusOne) {
  FakeApp app(sock_, Answer(R"({"type":"err","req_id":"%s","error":"method not found: wayfern.nope"})"));
  Ran r = RunCall({"--socket", sock_, "wayfern.nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "method not found: wayfern.nope\n");

  // With --raw the err envelope goes to standard output like any other, and the exit status is
  // still 1.
  r = RunCall({"--socket", sock_, "--raw", "--req-id", "7", "wayfern.nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, R"({"type":"err","req_id":"7","error":"method not found: wayfern.nope"})"
                   "\n");
}

// An answer may hold what would steer a terminal: controls that JSON allows
// raw in strings (DEL, C1 as UTF-8, bytes that are not UTF-8), and an err
// text that decodes to anything. Whatever is shown to a person has them
// escaped; what goes to a program stays as the app wrote it.
TEST_F(CallTest, WhatPeopleSeeHasItsControlCharactersEscaped) {
  // The literal is split after each hex escape because C++ would read a following letter such as b
  // as another hex digit. The bytes c2 9b are U+009B in UTF-8, while the later 9b stands alone and
  // is not valid UTF-8. The last one is already a JSON escape.
  const std::string payload = "{\"s\":\"a\x7f" "b\xc2\x9b" "c\xc2\x9d" "d\x9b" "e\\u001bf\"}";
  const std::string shown = R"({"s":"a\u007fb\u009bc\u009dd\x9be\u001bf"})";
  const std::string reply = R"({"type":"reply","req_id":"1","payload":)" + payload + "}";
  {
    FakeApp app(sock_, Answer(reply));
    // Without a flag the expected terminal output is the pretty form. The same flags appear with
    // and without a terminal because --compact and --raw escape for a person and pass bytes
    // through to a pipe; --pretty escapes even into a pipe.
    struct Case {
      std::vector<std::string> flags;
      bool on_terminal;
      std::string out;
    } cases[] = {
        {{}, true, "{\n  \"s\": \"a\\u007fb\\u009bc\\u009dd\\x9be\\u001bf\"\n}\n"},
        {{"--pretty"}, false, "{\n  \"s\": \"a\\u007fb\\u009bc\\u009dd\\x9be\\u001bf\"\n}\n"},
        {{"--compact"}, true, shown + "\n"},
        {{"--raw"}, true, R"({"type":"reply","req_id":"1","payload":)" + shown + "}\n"},
        // For programs: byte for byte.
        {{"--compact"}, false, payload + "\n"},
        {{"--raw"}, false, reply + "\n"},
    };
    for (const Case& c : cases) {
      // The tool's own limit is what ends a run on the terminal if no answer comes, since
      // RunOnTerminal waits without one.
      std::vector<std::string> args = {"--socket", sock_, "--req-id", "1", "--timeout", "20"};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      args.push_back("wayfern.help");
      Ran r = c.on_terminal ? RunOnTerminal(args) : RunCall(args);
      std::string where = ::testing::PrintToString(c.flags) + (c.on_terminal ? " on a terminal" : " piped");
      EXPECT_EQ(r.status, 0) << where << r.err;
      EXPECT_EQ(r.out, c.out) << where;
    }
  }

  // An err text that would set the clipboard, clear the screen and forge a
  // log line: one escaped line, on a terminal or not.
  std::filesystem::remove(sock_);
  // The first app went with the block above, but its socket file did not; it had to be removed for
  // this bind to succeed.
  FakeApp app(sock_, Answer(R"({"type":"err","req_id":"%s","error":)"
                            R"("\u001b]52;c;aGVsbG8=\u0007\u001b[2J\u009b\r\n2026/12/16 00:00:00 forged line"})"));
  const std::string err_shown =
      R"(\u001b]52;c;aGVsbG8=\u0007\u001b[2J\u009b\u000d\u000a2026/12/16 00:00:00 forged line)"
      "\n";
  Ran piped = RunCall({"--socket", sock_, "wayfern.nope"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, err_shown);
  Ran seen = RunOnTerminal({"--socket", sock_, "--timeout", "20", "wayfern.nope"});
  EXPECT_EQ(seen.status, 1);
  // The text was written to standard error, but a terminal run returns both streams in `out`.
  EXPECT_EQ(seen.out, err_shown);
}

TEST_F(CallTest, UsageErrorsExitTwoWithTheUsage) {
  // Nothing listens on the socket in this test, so status 2 instead of 4 shows that arguments are
  // checked before connecting. The path of 120 characters is longer than a Unix socket address can
  // hold, 108 bytes on Linux.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"wayfern.help"},  // no socket
      {"--socket", sock_},
      {"--socket", sock_, ""},
      {"--socket", sock_, "--bogus", "wayfern.help"},
      {"--socket", sock_, "wayfern.help", "{}", "extra"},
      {"--socket", sock_, "--timeout", "soon", "wayfern.help"},
      {"--socket", sock_, "--timeout", "-1", "wayfern.help"},
      {"--socket", sock_, "--raw=yes", "wayfern.help"},
      {"--socket", sock_, "--raw", "--pretty", "wayfern.help"},
      {"--socket", sock_, "wayfern.help", "--req-id"},
      {"--socket", std::string(120, 's'), "wayfern.help"},
  };
  for (const auto& args : cases) {
    Ran r = RunCall(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    // The leading line break means that the usage follows a message and does not open the output.
    EXPECT_NE(r.err.find("\nUsage: wayfern-call --socket PATH"), std::string::npos) << r.err;
  }
  Ran help = RunCall({"--help"});
  // Asked for, the usage is a success and goes to standard output; after a mistake it goes to
  // standard error.
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
}

TEST_F(CallTest, RefusesAPayloadBeforeSendingAnything) {
  // An app that would answer is listening, so the refusals below cannot come from a failed
  // connection, and its count of zero shows that none was made.
  FakeApp app(sock_, Answer(R"({"type":"reply","req_id":"%s"})"));
  struct Case {
    std::string payload;
    std::optional<std::string> input;
    std::string error;
  } cases[] = {
      {R"({"site": )", std::nullopt, "wayfern-call: payload is not valid JSON: "},
      {"{} {}", std::nullopt, "wayfern-call: payload is not valid JSON: "},
      {"-", "", "wayfern-call: payload is not valid JSON: "},
      {"-", "site=sec.gov", "wayfern-call: payload is not valid JSON: "},
      {"@" + dir_ / "missing.json", std::nullopt,
       "wayfern-call: cannot read the payload from " + dir_ / "missing.json"},
      {"\"" + std::string(ipc::MaxFrameSize, 'x') + "\"", std::nullopt, "wayfern-call: payload too large: "},
      // Endless: read no further than a frame could carry.
      {"@/dev/zero", std::nullopt,
       "wayfern-call: payload too large: /dev/zero holds more than 1048576 bytes, a frame at most 1048576"},
  };
  for (const Case& c : cases) {
    // The quotes make this payload two bytes longer than a frame may be. Linux limits a single
    // argument to far less, so the exec itself would fail.
    if (c.payload.size() > ipc::MaxFrameSize) {
      // Too long for a command line: it comes from a file instead.
      WriteFileOrDie(dir_ / "big.json", c.payload);
    }
    std::string arg = c.payload.size() > ipc::MaxFrameSize ? "@" + dir_ / "big.json" : c.payload;
    Ran r = RunCall({"--socket", sock_, "wayfern.ask", arg}, c.input);
    EXPECT_EQ(r.status, 3) << c.error;
    // Only the start is compared, because what follows in some messages is the parser's own
    // detail.
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
  }
  // Standard input that never ends.
  auto [status, err] = RunToEnd({{"/bin/sh", "-c", "exec \"$0\" \"$@\" < /dev/zero", kCall, "--socket", sock_,
                                  "wayfern.ask", "-"},
                                 {},
                                 ""});
  // The shell takes the tool's path as $0 and the options as $@, and exec replaces the shell, so
  // this status is the tool's own.
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(err.starts_with("wayfern-call: payload too large: standard input holds more than")) << err;
  // Checked before the successful run below, which does connect.
  EXPECT_EQ(app.connections(), 0);

  // A payload that just fits in a frame is sent.
  const std::string head = R"({"type":"req","req_id":"1","method":"m","payload":)";
  // The 3 bytes are the payload's two quotes and the envelope's closing brace. The head is 50
  // bytes, so with a limit of 1048576 there are 1048523 letters, and 50 + 1048525 + 1 fills the
  // frame exactly.
  std::string fits = "\"" + std::string(ipc::MaxFrameSize - head.size() - 3, 'x') + "\"";
  WriteFileOrDie(dir_ / "fits.json", fits);
  Ran r = RunCall({"--socket", sock_, "--req-id", "1", "m", "@" + dir_ / "fits.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Exactly the limit, which shows that the largest frame is allowed and that the tool added
  // nothing to the envelope.
  EXPECT_EQ(app.requests().back().size(), ipc::MaxFrameSize);
}

TEST_F(CallTest, NoSocketOrNobodyListeningIsStatusFour) {
  // No FakeApp has run yet, so the path does not exist. The second half has the file but no
  // listener, and the two cases must give different messages under the same status.
  Ran r = RunCall({"--socket", sock_, "wayfern.help"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "wayfern-call: no socket at " + sock_ + " (is wayfern-app running?)\n");

  // A socket file left behind by a server that is gone.
  { FakeApp gone(sock_, Answer("")); }
  // If the file were gone, the next run would only repeat the case above.
  ASSERT_TRUE(Exists(sock_));
  r = RunCall({"--socket", sock_, "wayfern.help"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "wayfern-call: nothing accepts connections on " + sock_ + "\n");
}

TEST_F(CallTest, AnAppThatGivesNoUsableAnswer) {
  // Each handler plays one way to fail. When it returns, FakeApp closes the connection, so a
  // handler that merely returns shows the tool an early end. Status 5 is for an answer that is
  // missing or unusable, 6 for one that does not come in time.
  struct Case {
    std::string name;
    FakeApp::Serve serve;
    int status;
    std::string error;
    // Only the silent app is meant to run out of time; the others get room
    // for a slow machine.
    std::string timeout = "30";
  } cases[] = {
      {"closes at once", [](FakeApp&, int) {}, 5,
       "wayfern-call: the app closed the connection without answering\n"},
      {"closes after reading", [](FakeApp& app, int fd) { app.Read(fd); }, 5,
       "wayfern-call: the app closed the connection without answering\n"},
      {"half a header",
       [](FakeApp& app, int fd) {
         // Reading the request first lets the tool finish sending, so what it then meets is the
         // broken answer.
         app.Read(fd);
         // Two of the four header bytes. The length is given because a string made from the bare
         // literal would end at its first zero byte.
         SendAll(fd, std::string("\0\0", 2));
       },
       5, "wayfern-call: the app closed the connection in the middle of its answer\n"},
      {"half a body",
       [](FakeApp& app, int fd) {
         app.Read(fd);
         // Ten bytes are the four of the header and six of the body, so the tool knows the length
         // and is left waiting for the rest.
         SendAll(fd, Frame(R"({"type":"reply","req_id":"1"})").substr(0, 10));
       },
       5, "wayfern-call: the app closed the connection in the middle of its answer\n"},
      {"zero length", [](FakeApp& app, int fd) { app.Read(fd), SendAll(fd, std::string(4, '\0')); }, 5,
       "wayfern-call: bad answer frame: length 0\n"},
      {"not JSON", Answer("hello"), 5, "wayfern-call: bad answer: "},
      {"a request", Answer(R"({"type":"req","req_id":"%s"})"), 5, "wayfern-call: bad answer: type \"req\"\n"},
      {"another req_id", Answer(R"({"type":"reply","req_id":"other"})"), 5,
       "wayfern-call: bad answer: req_id \"other\" instead of \"1\"\n"},
      {"silent",
       [](FakeApp& app, int fd) {
         app.Read(fd);
         char b;
         // Returning would close the connection and turn this into an early end. The read stays
         // blocked until the tool closes its side after 0.3 s, and then lets the app's thread
         // finish.
         recv(fd, &b, 1, 0);  // until the caller gives up
       },
       6, "wayfern-call: no answer within 0.3 s\n", "0.3"},
  };
  for (Case& c : cases) {
    // The app of the round before left its socket file, and bind would fail on it. In the first
    // round there is nothing to remove, which is no error.
    std::filesystem::remove(sock_);
    FakeApp app(sock_, c.serve);
    Ran r = RunCall({"--socket", sock_, "--req-id", "1", "--timeout", c.timeout, "wayfern.help"});
    EXPECT_EQ(r.status, c.status) << c.name;
    // The message for an answer that is not JSON goes on with a detail, so the start is compared.
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// ---------------------------------------------------------------------------
// wayfern-devbroker.

// A running broker and the base URL it printed.
class Broker {
 public:
  // Once constructed, the broker has printed its address and url() can be used. If the constructor
  // throws, `proc_` is destroyed like any finished member, and that kills the program.
  explicit Broker(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kBroker);
    proc_ = std::make_unique<Process>(Process::Options{args, {}, ""});
    // The address is printed as one line, so the line break means it has arrived whole; parsing
    // sooner could cut the port short.
    if (!proc_->WaitForStdout("\n"))
      throw std::runtime_error("no address from the broker: " + proc_->Stderr());
    std::smatch m;
    // A named string, because the match results point into it until the URL has been copied.
    std::string out = proc_->Stdout();
    if (!std::regex_search(out, m, std::regex("^listening on (https?://127\\.0\\.0\\.1:[0-9]+)\n"))) {
      throw std::runtime_error("unexpected first line: " + out);
    }
    url_ = m[1];
  }
  const std::string& url() const { return url_; }
  Process& proc() { return *proc_; }

 private:
  std::unique_ptr<Process> proc_;
  std::string url_;
};

// A status of -1 means that no HTTP answer came; `body` then holds the HTTP library's error text,
// which the tests print when a check fails.
struct Reply {
  int status = 0;
  std::string body;
  std::string retry_after = "";  // the Retry-After header
};

// One request signed by `sign` over `signed_path` and `signed_body`, sent to
// `path` with `body`.
Reply Send(const std::string& url, const backend::Signer& sign, const std::string& path,
           const std::string& body, std::optional<std::string> signed_path = std::nullopt,
           std::optional<std::string> signed_body = std::nullopt) {
  httplib::Headers headers;
  // By default the signature covers what is sent. A test that gives another path or body gets a
  // request whose signature is well made but does not match it.
  std::string sb = signed_body.value_or(body);
  // An empty body is signed as no body at all, not as an empty string.
  for (const auto& [k, v] :
       sign("POST", signed_path.value_or(path), sb.empty() ? std::nullopt : std::optional(sb))) {
    headers.emplace(k, v);
  }
  httplib::Client cli(url);
  httplib::Result res = cli.Post(path, headers, body, "application/json");
  if (!res) return {-1, httplib::to_string(res.error())};
  return {res->status, res->body, res->get_header_value("Retry-After")};
}

// The callers keep their identities in `dir_`, so it is declared first. Making another Caller with
// the name "alice" in the same folder gives the same id, which the tests with shifted clocks use.
class BrokerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Caller alice_{dir_, "alice"}, bob_{dir_, "bob"};
  const std::string ask_ = "/io.orvel.wayfern/v1/ask", outcomes_ = "/io.orvel.wayfern/v1/outcomes";
};

TEST_F(BrokerTest, AnswersAsksFromItsCatalog) {
  // Port 0 lets the system choose a free one; the real number comes from the line the broker
  // prints.
  Broker b({"--listen", "127.0.0.1:0"});
  Reply r = Send(b.url(), alice_.sign, ask_,
                 R"({"site":"www.SEC.gov","task":"Find Apple's latest 10-K","variants":{"locale":"en-US"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(r.body, "status"), "ok");
  // The form of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      Str(r.body, "id"), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << r.body;
  EXPECT_NE(Str(r.body, "shortcut.template").find("company={company}"), std::string::npos) << r.body;
  EXPECT_FALSE(Str(r.body, "shortcut.slots.company").empty());
  EXPECT_FALSE(At(r.body, "ui_procedure.steps").empty());
  // The caller named a locale but no auth_state, so the broker fills in logged_out and says so. In
  // the next request auth_state is given and nothing is added.
  EXPECT_EQ(At(r.body, "variants_assumed"), R"({"auth_state":"logged_out","locale":"en-US"})");

  // Steps carry their flags; an explicit auth_state is kept.
  r = Send(
      b.url(), alice_.sign, ask_,
      R"({"site":"github.com","scopeHint":"/settings","task":"delete my repository","variants":{"auth_state":"logged_in","role":"owner"}})");
  EXPECT_EQ(Str(r.body, "status"), "ok") << r.body;
  EXPECT_NE(r.body.find(R"("requires_user_input":true})"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("irreversible":true})"), std::string::npos) << r.body;
  EXPECT_EQ(At(r.body, "variants_assumed"), R"({"auth_state":"logged_in","role":"owner"})");

  // The same task is asked in several scopes. For github.com alone, or with the hint "/wiki", it
  // stays ambiguous; "/actions" settles it, whether it comes in the site or in scopeHint.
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
    // An ask the broker cannot help with is still answered 200; the outcome is in the status
    // member of the body.
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(Str(r.body, "status"), c.status) << c.body << " -> " << r.body;
    // An id is present exactly when the status is ok, so there is nothing to report an outcome for
    // otherwise.
    EXPECT_EQ(At(r.body, "id").empty(), c.status != "ok") << r.body;
    if (c.status != "ok") {
      EXPECT_FALSE(Str(r.body, "error.message").empty()) << r.body;
    }
  }
  r = Send(b.url(), alice_.sign, ask_, R"({"site":"github.com","task":"re-run failed jobs"})");
  // The last piece needs its own raw-string delimiter, x, because the text holds a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(At(r.body, "error.scope_options"),
            R"([{"pattern":"/actions","description":"GitHub Actions: workflow runs and their logs"},)"
            R"({"pattern":"/issues","description":"Issues of a repository"},)"
            R"x({"pattern":"/settings","description":"Repository settings (needs admin rights)"}])x");

  // All of these are valid JSON of the wrong shape: not an object, no site, a site with a scheme
  // in front, and variants that are not an object. They get 400, unlike a well-formed ask that
  // finds nothing.
  for (const std::string& bad : {std::string("[1]"), std::string(R"({"task":"x"})"),
                                 std::string(R"({"site":"https://sec.gov","task":"10-K"})"),
                                 std::string(R"({"site":"sec.gov","task":"10-K","variants":"logged_in"})")}) {
    r = Send(b.url(), alice_.sign, ask_, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Str(r.body, "error"), "bad_request") << r.body;
  }
}

TEST_F(BrokerTest, TakesOutcomesOnlyForIdsItIssuedToTheCaller) {
  Broker b;
  Reply ask = Send(b.url(), alice_.sign, ask_, R"({"site":"arxiv.org","task":"latest papers in cs.LG"})");
  std::string id = Str(ask.body, "id");
  // The rest of the test is built on this id, so it stops here without one.
  ASSERT_FALSE(id.empty()) << ask.body;

  Reply r =
      Send(b.url(), alice_.sign, outcomes_,
           R"({"envelope_id":")" + id + R"(","success":false,"evidence":{"what_happened":"step 2 moved"}})");
  EXPECT_EQ(r.status, 201) << r.body;
  std::string outcome_id = Str(r.body, "id");
  // A UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(outcome_id.size(), 36u) << r.body;
  EXPECT_NE(outcome_id, id);

  // The second case sends alice's real id signed by bob and gets the same answer as an id that was
  // never issued, so the reply does not reveal that it exists.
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

  // Stopping the broker first makes the log complete, including the summary it writes at the end.
  b.proc().Signal(SIGTERM);
  EXPECT_EQ(b.proc().Wait(), 0);
  std::string log = b.proc().Stderr();
  EXPECT_NE(log.find("POST " + outcomes_ + " caller=" + alice_.id + " 201 recorded " + outcome_id + " for " +
                     id + R"( failure evidence {"what_happened":"step 2 moved"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST " + outcomes_ + " caller=" + bob_.id + " 404 "), std::string::npos) << log;
  // Only the one accepted report counts, and it said success false, so there are 0 successes. The
  // five refused reports leave the totals alone.
  EXPECT_NE(log.find("stopped; 1 ids issued, 1 outcomes recorded (0 successes)"), std::string::npos) << log;
}

TEST_F(BrokerTest, RejectsRequestsWhoseSignatureDoesNotHold) {
  Broker b;
  const std::string body = R"({"site":"sec.gov","task":"latest 10-K"})";
  // The broker allows 300 s either way, to the second. The offsets keep 10 s
  // from that edge: a second that ticks between signing and checking must not
  // move a case across it.
  Caller past(dir_, "alice", -310), late_but_fine(dir_, "alice", -290), future(dir_, "alice", 310);
  // The requests are sent while this table is being built, in its order; the loop below only
  // compares the stored replies.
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
           b.url(), [](auto, auto, auto) { return backend::HeaderMap(); }, ask_, body),
       401, "missing X-Orvel-Caller header"},
      {"another caller's key",
       Send(
           b.url(),
           [&](auto m, auto p, auto bd) {
             // Alice's signature is genuine, but the header now names bob, so it is checked
             // against the wrong key and fails. The caller's name alone must not be enough.
             backend::HeaderMap h = alice_.sign(m, p, bd);
             h["X-Orvel-Caller"] = bob_.id;
             return h;
           },
           ask_, body),
       401, "bad signature"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name << ": " << c.reply.body;
    // The whole body is compared, so a refusal says nothing beyond its one reason.
    if (c.status == 401) {
      EXPECT_EQ(c.reply.body, R"({"error":"unauthorized","message":")" + c.message + "\"}") << c.name;
    }
  }
  // The broker may write its log line after the client has its reply, so this waits for the text.
  // The caller is alice's id because the late signer is the same identity with its clock set back.
  EXPECT_TRUE(b.proc().WaitForStderr("POST " + ask_ + " caller=" + alice_.id + " 401 stale timestamp\n"))
      << b.proc().Stderr();
}

TEST_F(BrokerTest, AllowsOnlyListedCallersWhenGivenAList) {
  // The file holds a comment, an empty line and an id between spaces, and must still yield just
  // that id.
  WriteFileOrDie(dir_ / "allowed", "# the team\n\n  " + bob_.id + "  \n");
  Caller carol(dir_, "carol");
  Broker b({"--allow", alice_.id, "--allow-file", dir_ / "allowed"});
  const std::string body = R"({"site":"sec.gov","task":"latest 10-K"})";
  // Alice comes from the option and bob from the file, so both passing shows that the two lists
  // add up.
  EXPECT_EQ(Send(b.url(), alice_.sign, ask_, body).status, 200);
  EXPECT_EQ(Send(b.url(), bob_.sign, ask_, body).status, 200);
  // Carol's signature is good. She is refused for not being listed, with the same 401 but another
  // message.
  Reply r = Send(b.url(), carol.sign, ask_, body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"unauthorized","message":"caller not allowed"})");
  EXPECT_TRUE(b.proc().WaitForStderr("caller=" + carol.id + " 401 caller not allowed\n"));
}

TEST_F(BrokerTest, ServesAGivenCatalogUnderAGivenPrefix) {
  WriteFileOrDie(dir_ / "catalog.json", R"({"sites":[{"site":"intranet.test","surfaces":[{"cheatsheets":[
    {"title":"Holiday request","keywords":["holiday"],"steps":[{"action":"Submit","irreversible":true}]}]}]}]})");
  // Twenty seconds old: fine under the usual 300 s, too old under the 10 s this broker is given.
  Caller past(dir_, "alice", -20);
  Broker b({"--catalog", dir_ / "catalog.json", "--prefix", "/p/", "--max-skew", "10"});
  Reply r = Send(b.url(), alice_.sign, "/p/v1/ask", R"({"site":"intranet.test","task":"book a holiday"})");
  EXPECT_EQ(r.status, 200);
  // The catalog's step has no number; the broker adds it, counting from 1.
  EXPECT_EQ(At(r.body, "ui_procedure"), R"({"steps":[{"step":1,"action":"Submit","irreversible":true}]})");
  // sec.gov is answered by the built-in catalog in other tests, so this shows that a given catalog
  // replaces it and does not add to it.
  EXPECT_EQ(
      Str(Send(b.url(), alice_.sign, "/p/v1/ask", R"({"site":"sec.gov","task":"10-K"})").body, "status"),
      "site_not_supported");
  // The usual path no longer exists once a prefix is given. The prefix was passed as "/p/" and
  // still yields "/p/v1/ask", without a double slash.
  EXPECT_EQ(Send(b.url(), alice_.sign, ask_, R"({"site":"intranet.test","task":"holiday"})").status, 404);
  EXPECT_EQ(Send(b.url(), past.sign, "/p/v1/ask", R"({"site":"intranet.test","task":"holiday"})").status,
            401);

  httplib::Client cli(b.url());
  httplib::Headers h;
  // The GET is signed correctly for its own method and path, so the 405 is about the method and
  // not a failed signature.
  for (const auto& [k, v] : alice_.sign("GET", "/p/v1/ask", std::nullopt)) h.emplace(k, v);
  httplib::Result get = cli.Get("/p/v1/ask", h);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

TEST_F(BrokerTest, AnswersServiceUnavailableWithRetryAfter) {
  const std::string body = R"({"site":"sec.gov","task":"latest 10-K"})";
  Broker every({"--unavailable-every", "2", "--retry-after", "3"});
  std::vector<Reply> replies;
  // Sent one after another, since the broker counts requests: the 2nd and 4th, at indexes 1 and 3,
  // are the ones it turns away.
  for (int i = 0; i < 4; ++i) replies.push_back(Send(every.url(), alice_.sign, ask_, body));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(replies[i].status, i % 2 ? 503 : 200) << i << ": " << replies[i].body;
    // A served request must not carry the header at all; a missing header reads as an empty
    // string.
    EXPECT_EQ(replies[i].retry_after, i % 2 ? "3" : "") << i;
  }
  EXPECT_EQ(replies[1].body,
            R"({"error":"unavailable","message":"the broker is unavailable for every 2nd request; )"
            R"x(retry once after 3 s (Retry-After)"})x");
  EXPECT_TRUE(every.proc().WaitForStderr("POST " + ask_ + " caller=" + alice_.id +
                                         " 503 unavailable for every 2nd request; Retry-After 3\n"))
      << every.proc().Stderr();

  // For a time from the start: Retry-After says how much of it is left.
  Broker starting({"--unavailable-for", "600"});
  Reply r = Send(starting.url(), alice_.sign, ask_, body);
  EXPECT_EQ(r.status, 503) << r.body;
  // Stops here without the header, because stoi throws on an empty string.
  ASSERT_FALSE(r.retry_after.empty());
  // The time since start-up is not known exactly, so a range is checked: more than 0 and at most
  // the 600 s given.
  EXPECT_GT(std::stoi(r.retry_after), 0);
  EXPECT_LE(std::stoi(r.retry_after), 600);
}

// Sends `request` as it stands to the broker at `url` and reads until it
// closes the connection.
void SendRaw(const std::string& url, const std::string& request) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On failure this returns from SendRaw only; the calling test goes on and fails at its own
  // checks.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Written straight to the socket, so control bytes that an HTTP client might refuse or encode
  // reach the broker unchanged.
  SendAll(fd, request);
  char buf[4096];
  // Ends when the broker closes, so the request has to ask for "Connection: close"; on a
  // connection kept open this would wait on.
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

// Whatever a peer puts in the path or the caller header is data: quoted
// with escapes in the log, and one request is one line, before any check.
TEST_F(BrokerTest, PeerValuesAreLoggedEscapedOneLinePerRequest) {
  Broker b({"--listen", "127.0.0.1:0"});
  SendRaw(b.url(),
          "GET /io.orvel.wayfern/v1/%1b%5d52%3bc%3baGVsbG8%3d%07%0a2026/12/16%2000:00:00%20forged HTTP/1.1\r\n"
          "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  SendRaw(b.url(),
          "POST /io.orvel.wayfern/v1/ask HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "X-Orvel-Caller: \x1b]0;owned\x07\x1b[2J\xc2\x9b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The first request has no caller and is logged with a bare "-", so a quoted caller can only
  // come from the second. Once it shows, the first line is there as well.
  ASSERT_TRUE(b.proc().WaitForStderr("caller=\"")) << b.proc().Stderr();
  const std::string log = b.proc().Stderr();
  // The percent escapes are decoded first and the result is then escaped for the log, so the line
  // feed shows as \n and cannot start a forged line. A path with nothing to escape is logged
  // without quotes, as in the next check.
  EXPECT_NE(log.find(R"(GET "/io.orvel.wayfern/v1/\x1b]52;c;aGVsbG8=\x07\n2026/12/16 00:00:00 forged" caller=- )"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(POST /io.orvel.wayfern/v1/ask caller="\x1b]0;owned\x07\x1b[2J\u009b" 401 )"),
            std::string::npos)
      << log;
  size_t lines = 0;
  // Read as unsigned, so that bytes of 0x80 and above are not negative and do not pass for control
  // characters.
  for (unsigned char c : log) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "a raw control byte " << int{c} << " in\n" << log;
    lines += c == '\n';
  }
  EXPECT_EQ(lines, 3u) << "the start-up line and one line per request:\n" << log;
}

TEST_F(BrokerTest, StartUpErrors) {
  // The cheatsheet has a title but no keywords; the expected message names the place by its path
  // in the document. The same file later serves as one that exists but holds no certificate.
  WriteFileOrDie(dir_ / "bad.json",
                 R"({"sites":[{"site":"a.org","surfaces":[{"cheatsheets":[{"title":"t"}]}]}]})");
  WriteFileOrDie(dir_ / "allowed", "not-a-key\n");
  // Status 2 covers bad options, an allow-file with a bad line and files over the size limit.
  // Status 1 is for a catalog that cannot be opened or is malformed, and for a certificate that
  // does not load.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"--listen", "0.0.0.0:0"}, 2, "--listen takes a loopback address"},
      {{"--listen", "127.0.0.1"}, 2, "--listen wants HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, 2, "--listen port must be a number"},
      {{"--allow", "abc"}, 2, "--allow \"abc\" is not a caller value"},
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
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kBroker);
    // A broker that accepted the bad arguments would serve on without ending; the time limit of
    // RunToEnd keeps that from hanging the test.
    auto [status, err] = RunToEnd({args, {}, ""});
    EXPECT_EQ(status, c.status) << c.error;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

// ---------------------------------------------------------------------------
// The whole path: wayfern-call -> wayfern-app -> wayfern-devbroker and back.

class EndToEndTest : public ::testing::Test {
 protected:
  // Starts the app on `name`.sock with its own identity, against `broker`.
  std::unique_ptr<Process> StartApp(const std::string& name, const Broker& broker,
                                    std::optional<std::string> ca_file = std::nullopt) {
    // The version is one the help test looks for in the answer, which shows that the app read this
    // file. A second app in the same test rewrites it with the same content.
    WriteFileOrDie(dir_ / "manifest.json", R"({"app_version":"9.8.7"})");
    // `name` picks both the socket and the identity file, so two apps in one folder are two
    // callers, and a Caller made earlier under that name shares its identity with the app. The
    // environment points the app at the broker. With no `ca_file` given, SSL_CERT_FILE is removed
    // instead of set.
    auto app = std::make_unique<Process>(
        Process::Options{{kApp, "--socket", dir_ / (name + ".sock"), "--identity", dir_ / (name + ".json"),
                          "--manifest", dir_ / "manifest.json"},
                         {{"WAYFERN_BACKEND_URL", broker.url() + "/io.orvel.wayfern"},
                          {"APP", std::nullopt},
                          {"SSL_CERT_FILE", ca_file},
                          {"SSL_CERT_DIR", std::nullopt}},
                         dir_.path()});
    // A connection is the sign that the app is up, so callers can use the socket at once. On
    // failure the message carries what the app wrote to standard error.
    if (!Client::Connect(dir_ / (name + ".sock")))
      throw std::runtime_error("app did not start: " + app->Stderr());
    return app;
  }
  Ran Call(const std::string& name, std::vector<std::string> args) {
    // Put in front, so that the method and payload in `args` keep their order after the options.
    args.insert(args.begin(), {"--socket", dir_ / (name + ".sock")});
    return RunCall(args);
  }

  TempDir dir_;
};

TEST_F(EndToEndTest, EachMethodThroughTheAppToTheBrokerAndBack) {
  // The app's identity exists before it starts, so the broker can be told to
  // allow exactly that caller.
  Caller app_caller(dir_, "app");
  Broker broker({"--allow", app_caller.id});
  std::unique_ptr<Process> app = StartApp("app", broker);

  Ran help = Call("app", {"wayfern.help"});
  ASSERT_EQ(help.status, 0) << help.err;
  // This comes from the manifest and the next value from the environment, so the two checks cover
  // both ways the app is set up.
  EXPECT_EQ(Str(help.out, "version"), "9.8.7");
  EXPECT_EQ(Str(help.out, "backend"), broker.url() + "/io.orvel.wayfern");

  Ran ask =
      Call("app", {"wayfern.ask",
                   R"({"site":"github.com/actions","task":"why did the build fail? show the failed logs"})"});
  ASSERT_EQ(ask.status, 0) << ask.err;
  EXPECT_EQ(Str(ask.out, "status"), "ok") << ask.out;
  // The scope was written as part of the site, "github.com/actions", and comes back on its own.
  EXPECT_EQ(Str(ask.out, "scope"), "/actions");
  std::string id = Str(ask.out, "id");

  // For people, a shortcut reads as it is to be used; for scripts, as sent.
  const std::string ten_k = R"({"site":"sec.gov","task":"latest 10-K of Apple"})";
  Ran pretty = Call("app", {"--pretty", "wayfern.ask", ten_k});
  EXPECT_NE(pretty.out.find("?action=getcompany&company={company}&type=10-K&dateb=&owner"), std::string::npos)
      << pretty.out;
  Ran compact = Call("app", {"wayfern.ask", ten_k});
  EXPECT_NE(compact.out.find(R"(?action=getcompany\u0026company={company}\u0026type=10-K)"), std::string::npos)
      << compact.out;

  Ran outcome = Call("app", {"wayfern.report_outcome", R"({"envelope_id":")" + id + R"(","success":true})"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(Str(outcome.out, "id").size(), 36u) << outcome.out;

  // A broker answer that is not 2xx comes back as an err answer.
  outcome = Call("app", {"wayfern.report_outcome", R"({"envelope_id":"nope","success":true})"});
  EXPECT_EQ(outcome.status, 1);
  // The message is made of the request, the HTTP status and the broker's body, so the reason the
  // broker gave reaches the user word for word.
  EXPECT_EQ(
      outcome.err,
      "backend: POST /io.orvel.wayfern/v1/outcomes -> 404: "
      R"({"error":"unknown_envelope","message":"no ask answer with id \"nope\" was issued to this caller"})"
      "\n");

  // The caller in the log is the id made before the app started, which shows that the app signs
  // with the identity file it was given.
  EXPECT_TRUE(
      broker.proc().WaitForStderr("POST /io.orvel.wayfern/v1/ask caller=" + app_caller.id + " 200 ok " + id));
  EXPECT_TRUE(broker.proc().WaitForStderr("POST /io.orvel.wayfern/v1/outcomes caller=" + app_caller.id +
                                          " 201 recorded "));

  // Another app, with its own identity, is not on the broker's list.
  std::unique_ptr<Process> stranger = StartApp("stranger", broker);
  const std::string refused = R"( -> 401: {"error":"unauthorized","message":"caller not allowed"})"
                              "\n";
  Ran r = Call("stranger", {"wayfern.ask", R"({"site":"sec.gov","task":"latest 10-K"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "backend: POST /io.orvel.wayfern/v1/ask" + refused);
  // The id is real, yet the answer is 401 and not 404: the caller is checked before the id is
  // looked up.
  r = Call("stranger", {"wayfern.report_outcome", R"({"envelope_id":")" + id + R"(","success":true})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "backend: POST /io.orvel.wayfern/v1/outcomes" + refused);
  EXPECT_EQ(Call("stranger", {"wayfern.help"}).status, 0) << "help needs no broker";

  // Both apps must end with status 0 on SIGTERM, while the broker is still up. The broker is then
  // stopped by SIGINT, which it has to treat as a normal end as it does SIGTERM in other tests.
  for (Process* p : {app.get(), stranger.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
  broker.proc().Signal(SIGINT);
  EXPECT_EQ(broker.proc().Wait(), 0);
  // The app takes its socket file away when it stops, so a later call finds no socket instead of a
  // dead one.
  EXPECT_FALSE(Exists(dir_ / "app.sock"));
}

// The answers of a busy or failing broker that the help document tells
// agents how to handle, each played by the local broker on request.
TEST_F(EndToEndTest, RateLimitedOnceTheCallersNewCheatsheetsAreSpent) {
  Broker broker({"--new-per-minute", "1"});
  std::unique_ptr<Process> app = StartApp("app", broker);
  const std::string ten_k = R"({"site":"sec.gov","task":"latest 10-K of Apple"})";
  // This spends the single new cheatsheet allowed in the minute.
  EXPECT_EQ(Str(Call("app", {"wayfern.ask", ten_k}).out, "status"), "ok");

  Ran limited = Call("app", {"wayfern.ask", R"({"site":"arxiv.org","task":"latest papers in cs.LG"})"});
  // Being limited is a normal reply, not an err answer, so the tool exits with 0 and the caller
  // has to look at the status in the payload.
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(Str(limited.out, "status"), "rate_limited") << limited.out;
  EXPECT_EQ(At(limited.out, "id"), "");
  EXPECT_FALSE(Str(limited.out, "error.message").empty()) << limited.out;
  const std::string wait = At(limited.out, "error.retry_after");
  // A whole number above zero, which also makes the stoi below sound. It can be at most 60,
  // because the allowance is counted per minute.
  ASSERT_TRUE(std::regex_match(wait, std::regex("[1-9][0-9]*"))) << limited.out;
  EXPECT_LE(std::stoi(wait), 60);

  // A cheatsheet already served is no new one.
  EXPECT_EQ(Str(Call("app", {"wayfern.ask", ten_k}).out, "status"), "ok");
  // The second ask for the first cheatsheet passed although the allowance was spent, so what
  // counts is new cheatsheets and not requests.
  EXPECT_TRUE(broker.proc().WaitForStderr(" 200 rate_limited: new cheatsheets are limited to 1 a minute"))
      << broker.proc().Stderr();
}

TEST_F(EndToEndTest, SynthInvalidForACheatsheetMarkedInvalid) {
  Broker broker;
  std::unique_ptr<Process> app = StartApp("app", broker);
  Ran r = Call("app", {"wayfern.ask", R"({"site":"sec.gov","task":"XBRL balance sheet of Apple"})"});
  // The broker answers 200 here, so this too is a reply with exit status 0; the trouble shows in
  // the payload's status.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Str(r.out, "status"), "synth_invalid") << r.out;
  // No id, so there is nothing an outcome could be reported for.
  EXPECT_EQ(At(r.out, "id"), "");
  EXPECT_FALSE(Str(r.out, "error.message").empty()) << r.out;
  EXPECT_TRUE(broker.proc().WaitForStderr(" 200 synth_invalid: the cheatsheet synthesised for sec.gov ("))
      << broker.proc().Stderr();
}

TEST_F(EndToEndTest, ServiceUnavailableComesBackAsAnErrAnswer) {
  Broker broker({"--unavailable-every", "2", "--retry-after", "3"});
  std::unique_ptr<Process> app = StartApp("app", broker);
  const std::string ten_k = R"({"site":"sec.gov","task":"latest 10-K of Apple"})";
  EXPECT_EQ(Call("app", {"wayfern.ask", ten_k}).status, 0);
  // The broker's second request. An app that repeated a failed request by itself would have made
  // the third one, got 200 and hidden the 503, so this also shows that the app leaves retrying to
  // its caller.
  Ran busy = Call("app", {"wayfern.ask", ten_k});
  EXPECT_EQ(busy.status, 1);
  // Nothing goes to standard output, so a script that reads the payload does not mistake the error
  // for one.
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err,
            "backend: POST /io.orvel.wayfern/v1/ask -> 503: "
            R"({"error":"unavailable","message":"the broker is unavailable for every 2nd request; )"
            R"x(retry once after 3 s (Retry-After)"})x"
            "\n");
  // The third request is served again: the earlier failure leaves no lasting mark on the app.
  EXPECT_EQ(Call("app", {"wayfern.ask", ten_k}).status, 0);
  EXPECT_TRUE(broker.proc().WaitForStderr(" 503 unavailable for every 2nd request; Retry-After 3\n"))
      << broker.proc().Stderr();
}

TEST_F(EndToEndTest, OverHttpsWithTheBrokerCertificateTrusted) {
  std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0) << "needs the openssl command";
  Broker broker({"--tls-cert", cert, "--tls-key", key});
  // The scheme shows that the broker really serves TLS; over plain HTTP the rest would pass
  // without testing anything of it.
  ASSERT_TRUE(broker.url().starts_with("https://")) << broker.url();
  // The certificate is handed to the app through SSL_CERT_FILE, with SSL_CERT_DIR removed, so that
  // the machine's certificate folder plays no part.
  std::unique_ptr<Process> app = StartApp("app", broker, cert);

  Ran ask = Call("app", {"wayfern.ask", R"({"site":"sec.gov","task":"latest 10-K of Apple"})"});
  EXPECT_EQ(ask.status, 0) << ask.err;
  EXPECT_EQ(Str(ask.out, "status"), "ok") << ask.out;
}

}  // namespace
}  // namespace wayfern::testing
