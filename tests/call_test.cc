// wayfern-call as its users run it, against fake apps that answer, or
// misbehave, in chosen ways.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "ipc/frame.h"
#include "support/frame_client.h"
#include "support/process.h"
#include "support/socket_io.h"
#include "support/temp_dir.h"
#include "support/tool_programs.h"

namespace wayfern::test {
namespace {

// wayfern-call on a pseudo-terminal, as a person runs it.
Ran CallOnTerminal(std::vector<std::string> args) {
  args.insert(args.begin(), CallPath());
  return RunOnTerminal(std::move(args));
}

// A stand-in for the app: listens on a Unix socket and hands each accepted
// connection to `serve`, recording the requests it reads for it.
class FakeApp {
 public:
  using Serve = std::function<void(FakeApp& app, int fd)>;

  FakeApp(const std::string& path, Serve serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        ++connections_;
        serve_(*this, c);
        close(c);
      }
    });
  }

  ~FakeApp() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  // Reads the next request on `fd` and keeps its body.
  std::optional<ipc::Envelope> Read(int fd) {
    std::optional<std::string> body = ReadFrame(fd);
    if (!body) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(*body);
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
  return [body](FakeApp& app, int fd) {
    while (std::optional<ipc::Envelope> req = app.Read(fd)) {
      std::string b = body;
      if (size_t at = b.find("%s"); at != std::string::npos) b.replace(at, 2, req->ReqID);
      SendAll(fd, Frame(b));
    }
  };
}

class CallTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string sock_ = dir_ / "app.sock";
};

TEST_F(CallTest, SendsTheRequestAndPrintsTheReplyPayload) {
  FakeApp app(
      sock_,
      Answer(R"({"type":"reply", "req_id":"%s", "payload":{"a": [1, 2.50e1, {}], "s":"<b>\u00e9 "}})"));
  WriteFileOrDie(dir_ / "p.json", "{\"site\": \"sec.gov\",\n \"n\": 1.0}\n");
  const std::string sent =
      R"({"type":"req","req_id":"r-1","method":"wayfern.ask","payload":{"site":"sec.gov","n":1.0}})";

  // The payload from the command line, a file and standard input is the same request.
  for (const auto& [payload, input] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"({"site": "sec.gov", "n": 1.0})", std::nullopt},
           {"@" + dir_ / "p.json", std::nullopt},
           {"-", ReadFileOrEmpty(dir_ / "p.json")},
           {"@-", ReadFileOrEmpty(dir_ / "p.json")}}) {
    Ran r = RunCall({"--socket", sock_, "--req-id", "r-1", "wayfern.ask", payload}, input);
    EXPECT_EQ(r.status, 0) << payload << r.err;
    EXPECT_EQ(r.out, "{\"a\":[1,2.50e1,{}],\"s\":\"<b>\\u00e9 \"}\n") << payload;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(app.requests().back(), sent);
  }

  Ran r = RunCall({"--socket", sock_, "wayfern.help", "--pretty"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"a\": [\n    1,\n    2.50e1,\n    {}\n  ],\n  \"s\": \"<b>\xc3\xa9 \"\n}\n");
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
    EXPECT_EQ(r.out, std::string(mode) == "--raw"
                         ? R"({"type":"reply","req_id":"1","payload":)" + payload + "}\n"
                         : payload + "\n");
  }
}

// An answer nested thousands deep prints for people in a bounded multiple
// of its size, not in the square of its depth.
TEST_F(CallTest, ADeeplyNestedAnswerPrintsWithinAMultipleOfItsSize) {
  const std::string payload = std::string(20000, '[') + std::string(20000, ']');
  FakeApp app(sock_, Answer(R"({"type":"reply","req_id":"%s","payload":)" + payload + "}"));
  Ran r = RunCall({"--socket", sock_, "--pretty", "wayfern.help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.out.size(), 4 * payload.size());
  // Eight levels laid out, the rest compact.
  EXPECT_NE(r.out.find(std::string(20000 - 8, ']') + "\n" + std::string(14, ' ') + "]\n"), std::string::npos);
}

TEST_F(CallTest, AnErrAnswerGoesToStandardErrorWithStatusOne) {
  FakeApp app(sock_, Answer(R"({"type":"err","req_id":"%s","error":"method not found: wayfern.nope"})"));
  Ran r = RunCall({"--socket", sock_, "wayfern.nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "method not found: wayfern.nope\n");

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
  const std::string payload =
      "{\"s\":\"a\x7f"
      "b\xc2\x9b"
      "c\xc2\x9d"
      "d\x9b"
      "e\\u001bf\"}";
  const std::string shown = R"({"s":"a\u007fb\u009bc\u009dd\x9be\u001bf"})";
  const std::string reply = R"({"type":"reply","req_id":"1","payload":)" + payload + "}";
  {
    FakeApp app(sock_, Answer(reply));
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
      std::vector<std::string> args = {"--socket", sock_, "--req-id", "1", "--timeout", "20"};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      args.push_back("wayfern.help");
      Ran r = c.on_terminal ? CallOnTerminal(args) : RunCall(args);
      std::string where = ::testing::PrintToString(c.flags) + (c.on_terminal ? " on a terminal" : " piped");
      EXPECT_EQ(r.status, 0) << where << r.err;
      EXPECT_EQ(r.out, c.out) << where;
    }
  }

  // An err text that would set the clipboard, clear the screen and forge a
  // log line: one escaped line, on a terminal or not.
  std::filesystem::remove(sock_);
  FakeApp app(sock_,
              Answer(R"({"type":"err","req_id":"%s","error":)"
                     R"("\u001b]52;c;aGVsbG8=\u0007\u001b[2J\u009b\r\n2026/12/16 00:00:00 forged line"})"));
  const std::string err_shown =
      R"(\u001b]52;c;aGVsbG8=\u0007\u001b[2J\u009b\u000d\u000a2026/12/16 00:00:00 forged line)"
      "\n";
  Ran piped = RunCall({"--socket", sock_, "wayfern.nope"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, err_shown);
  Ran seen = CallOnTerminal({"--socket", sock_, "--timeout", "20", "wayfern.nope"});
  EXPECT_EQ(seen.status, 1);
  EXPECT_EQ(seen.out, err_shown);
}

TEST_F(CallTest, UsageErrorsExitTwoWithTheUsage) {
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
  // One line that says what is wrong and where to look, not the whole help.
  for (const auto& args : cases) {
    Ran r = RunCall(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("wayfern-call: [^\n]+ \\(try --help\\)\n"))) << r.err;
  }
  // --help lists every option and leaves the rest to the manual page.
  Ran help = RunCall({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option :
       {"--socket PATH", "--pretty", "--compact", "--raw", "--timeout SECONDS", "--req-id ID", "--fail",
        "-v, --verbose", "--version", "-h, --help", "wayfern-call(1)"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  for (const auto& [tool, name] :
       {std::pair{CallPath(), "wayfern-call"}, {DevbrokerPath(), "wayfern-devbroker"}}) {
    Process p({{tool, "--version"}});
    EXPECT_EQ(p.Wait(), 0) << name;
    EXPECT_TRUE(std::regex_match(p.Stdout(), std::regex(std::string(name) + " [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << p.Stdout();
  }
}

// What scripts lean on: --fail turns a reply whose payload status is not
// "ok" into status 7, and -v shows the exchange on standard error.
TEST_F(CallTest, FailAndVerboseForScripts) {
  struct Case {
    std::string payload;
    std::vector<std::string> flags;
    int status;
    std::string err;
  } cases[] = {
      {R"({"status":"ok","id":"1"})", {"--fail"}, 0, ""},
      {R"({"id":"1"})", {"--fail"}, 0, ""},  // no status: an outcome's answer
      {R"({"status":"rate_limited","error":{"retry_after":3}})",
       {"--fail"},
       7,
       "wayfern-call: the reply's status is \"rate_limited\" (--fail)\n"},
      {R"({"status":"site_not_supported"})", {}, 0, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(sock_);
    FakeApp app(sock_, Answer(R"({"type":"reply","req_id":"%s","payload":)" + c.payload + "}"));
    std::vector<std::string> args = {"--socket", sock_};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("wayfern.ask");
    Ran r = RunCall(args);
    EXPECT_EQ(r.status, c.status) << c.payload;
    EXPECT_EQ(r.err, c.err) << c.payload;
    EXPECT_EQ(r.out, c.payload + "\n") << "printed all the same";
  }

  std::filesystem::remove(sock_);
  FakeApp app(sock_, Answer(R"({"type":"reply","req_id":"%s","payload":{"a":1}})"));
  const std::string method = "wayfern.\xc2\x9b" "2J";  // a C1 control, raw in JSON
  Ran r = RunCall({"--socket", sock_, "-v", "--req-id", "1", method, R"({"x": 1})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"a\":1}\n");
  EXPECT_TRUE(std::regex_match(
      r.err,
      std::regex(R"(> \{"type":"req","req_id":"1","method":"wayfern.\\u009b2J","payload":\{"x":1\}\}\n)"
                 R"(< reply, 47 bytes, in [0-9]+\.[0-9] ms\n)")))
      << r.err;
}

// Plain words for a --socket that cannot be: what it is instead.
TEST_F(CallTest, APathThatIsNoSocketIsNamedAsSuch) {
  WriteFileOrDie(dir_ / "file", "");
  std::filesystem::create_directory(dir_ / "dir");
  for (const auto& [path, kind] :
       {std::pair{dir_ / "file", "a regular file"}, {dir_ / "dir", "a directory"}}) {
    Ran r = RunCall({"--socket", path, "wayfern.help"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "wayfern-call: " + path + " is not a socket but " + kind +
                         " (is --socket the path wayfern-app was given?)\n");
  }
}

TEST_F(CallTest, RefusesAPayloadBeforeSendingAnything) {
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
    if (c.payload.size() > ipc::MaxFrameSize) {
      // Too long for a command line: it comes from a file instead.
      WriteFileOrDie(dir_ / "big.json", c.payload);
    }
    std::string arg = c.payload.size() > ipc::MaxFrameSize ? "@" + dir_ / "big.json" : c.payload;
    Ran r = RunCall({"--socket", sock_, "wayfern.ask", arg}, c.input);
    EXPECT_EQ(r.status, 3) << c.error;
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
  }
  // Standard input that never ends.
  auto [status, err] = RunToEnd(
      {{"/bin/sh", "-c", "exec \"$0\" \"$@\" < /dev/zero", CallPath(), "--socket", sock_, "wayfern.ask", "-"},
       {},
       ""});
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(err.starts_with("wayfern-call: payload too large: standard input holds more than")) << err;
  EXPECT_EQ(app.connections(), 0);

  // A payload that just fits in a frame is sent.
  const std::string head = R"({"type":"req","req_id":"1","method":"m","payload":)";
  std::string fits = "\"" + std::string(ipc::MaxFrameSize - head.size() - 3, 'x') + "\"";
  WriteFileOrDie(dir_ / "fits.json", fits);
  Ran r = RunCall({"--socket", sock_, "--req-id", "1", "m", "@" + dir_ / "fits.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(app.requests().back().size(), ipc::MaxFrameSize);
}

TEST_F(CallTest, NoSocketOrNobodyListeningIsStatusFour) {
  Ran r = RunCall({"--socket", sock_, "wayfern.help"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "wayfern-call: no socket at " + sock_ + " (is wayfern-app running?)\n");

  // A socket file left behind by a server that is gone.
  { FakeApp gone(sock_, Answer("")); }
  ASSERT_TRUE(Exists(sock_));
  r = RunCall({"--socket", sock_, "wayfern.help"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "wayfern-call: nothing accepts connections on " + sock_ + "\n");
}

TEST_F(CallTest, AnAppThatGivesNoUsableAnswer) {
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
       "wayfern-call: the app closed the connection without answering; "
       "wayfern-app's log (its standard error) says why, on a \"conn closed\" line\n"},
      {"closes after reading", [](FakeApp& app, int fd) { app.Read(fd); }, 5,
       "wayfern-call: the app closed the connection without answering; wayfern-app's log"},
      {"half a header",
       [](FakeApp& app, int fd) {
         app.Read(fd);
         SendAll(fd, std::string("\0\0", 2));
       },
       5, "wayfern-call: the app closed the connection in the middle of its answer; wayfern-app's log"},
      {"half a body",
       [](FakeApp& app, int fd) {
         app.Read(fd);
         SendAll(fd, Frame(R"({"type":"reply","req_id":"1"})").substr(0, 10));
       },
       5, "wayfern-call: the app closed the connection in the middle of its answer; wayfern-app's log"},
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
         recv(fd, &b, 1, 0);  // until the caller gives up
       },
       6, "wayfern-call: no answer within 0.3 s\n", "0.3"},
  };
  for (Case& c : cases) {
    std::filesystem::remove(sock_);
    FakeApp app(sock_, c.serve);
    Ran r = RunCall({"--socket", sock_, "--req-id", "1", "--timeout", c.timeout, "wayfern.help"});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

}  // namespace
}  // namespace wayfern::test
