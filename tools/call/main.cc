// wayfern-call: sends one request to a wayfern-app socket, as the host
// daemon does, and prints the answer.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include "app/deadline.h"
#include "base/file.h"
#include "common/args.h"
#include "common/json_text.h"
#include "ipc/frame.h"
#include "json/json.h"

namespace wayfern::call {
namespace {

// The default timeout and the exit status of --fail are written out here as text, while Main takes
// them from app::kCallerWait and kNotOK: a change there has to be repeated here.
constexpr char kUsageText[] = R"(Usage: wayfern-call --socket PATH [options] METHOD [PAYLOAD]

Sends one request to a wayfern-app socket, as the host daemon does, and prints
the answer. PAYLOAD is JSON text, @FILE, or - (or @-) for standard input.
wayfern-call(1) is the reference: output, exit statuses, examples.

Options:
  --socket PATH      the app's Unix socket (default: $WAYFERN_SOCKET)
  --pretty           print for people even when not on a terminal
  --compact          print one line as the app wrote it, even on a terminal
  --raw              print the whole answer envelope exactly as the app wrote
                     it, not only its payload, even on a terminal
  --timeout SECONDS  give up when no answer came within this time (default 75;
                     0 waits for ever)
  --req-id ID        the request's req_id (default wayfern-call-PID)
  --fail             exit with status 7 when the reply's payload has a status
                     other than "ok" (site_not_supported, rate_limited, ...);
                     the payload is printed all the same
  -v, --verbose      write to standard error the request envelope sent, and
                     the type, size and time of the answer that came back
  --version          print the version and exit
  -h, --help         print this text and exit
)";

// The exit statuses of the program, which scripts may test, so the numbers must stay as they are.
// kErrAnswer also covers a failure to write to standard output, and kNoAnswer an answer that came
// but could not be used.
enum Status {
  kReply = 0,
  kErrAnswer = 1,
  kUsage = 2,
  kPayloadRefused = 3,
  kNoConnection = 4,
  kNoAnswer = 5,
  kTimedOut = 6,
  kNotOK = 7,
};

// Messages may quote what the app sent: they reach a person's terminal with
// every control escaped.
int Fail(int status, const std::string& message) {
  // Returns the status it was given, so that a caller can report and leave in one statement.
  std::cerr << "wayfern-call: " << EscapeControls(message) << (status == kUsage ? " (try --help)\n" : "\n");
  return status;
}

// One shared value, which `broken` in Main recognises with Is to choose kTimedOut over kNoAnswer.
const Error& ErrTimeout() {
  static const Error kErr = Error::New("timed out");
  return kErr;
}

// The peer closed its end (EPIPE, ECONNRESET): as good as an end of stream.
const Error& ErrPeerClosed() {
  static const Error kErr = Error::New("connection closed by the app");
  return kErr;
}

// Used for reads and writes alike, so that a closed peer gives the same error whichever call
// notices it first; other failures keep the name of the call and its errno.
Error StreamError(const char* op, int err) {
  return err == EPIPE || err == ECONNRESET ? ErrPeerClosed() : SystemError(op, err);
}

// A connected socket whose reads and writes share one deadline.
class DeadlineStream : public ipc::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  // Does not own `fd`: Main closes it. The deadline is a point in time rather than a span, so an
  // answer that trickles in does not earn more time with each piece. Without one, Await waits for
  // ever.
  DeadlineStream(int fd, std::optional<Clock::time_point> deadline) : fd_(fd), deadline_(deadline) {}

  // Returns what has arrived, perhaps fewer than `n` bytes. An end of stream is a count of 0 here,
  // not an error.
  Result<size_t> Read(char* buf, size_t n) override {
    if (Error err = Await(POLLIN)) return err;
    for (;;) {
      ssize_t r = read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return StreamError("read", errno);
    }
  }

  Error Write(const char* buf, size_t n) override {
    while (n > 0) {
      if (Error err = Await(POLLOUT)) return err;
      // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
      // program before it could say what happened. With it, send fails with EPIPE, which
      // StreamError turns into ErrPeerClosed.
      ssize_t w = send(fd_, buf, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return StreamError("write", errno);
      buf += w;
      n -= static_cast<size_t>(w);
    }
    return Error();
  }

 private:
  // Waits until the socket is ready for `events` or the deadline passes. The time left is worked
  // out anew on each turn, so a signal that interrupts poll does not restart the wait.
  Error Await(short events) {
    for (;;) {
      int wait_ms = -1;
      if (deadline_) {
        // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and report a timeout
        // too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return ErrTimeout();
        wait_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      pollfd p{fd_, events, 0};
      int r = poll(&p, 1, wait_ms);
      // Also true for POLLHUP and POLLERR, which poll reports unasked; the read or send that
      // follows then finds the cause.
      if (r > 0) return Error();
      if (r == 0) return ErrTimeout();
      if (errno != EINTR) return SystemError("poll", errno);
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
};

// The payload argument as JSON text: itself, @FILE or - for standard input.
// A file or pipe is read no further than a frame could carry, so an endless
// one (/dev/zero) is refused instead of filling memory.
Result<std::string> PayloadText(const std::string& arg) {
  // No valid JSON text starts with @ or is a lone -, so these forms hide no payload. Other text is
  // returned unchecked; Main checks it together with what came from a file.
  if (arg != "-" && !arg.starts_with("@")) return arg;
  const bool from_stdin = arg == "-" || arg == "@-";
  const std::string source = from_stdin ? "standard input" : arg.substr(1);
  Result<std::string> text =
      from_stdin ? ReadAll(STDIN_FILENO, ipc::MaxFrameSize) : ReadAll(source, ipc::MaxFrameSize);
  if (text.ok()) return text;
  // Reading stopped at the limit, so the full size is unknown and the message can only say "more
  // than".
  if (text.error().Is(ErrFileTooLarge())) {
    return Error::New("payload too large: " + source + " holds more than " + std::to_string(ipc::MaxFrameSize) +
                      " bytes, a frame at most " + std::to_string(ipc::MaxFrameSize));
  }
  return Error::Wrap("cannot read the payload from " + source + ": ", text.error());
}

// What a connection the app closed early adds: where the reason is.
constexpr char kSeeTheLog[] = "; wayfern-app's log (its standard error) says why, on a \"conn closed\" line";

// What a file that is not a socket is, for the message that says so.
std::string FileKind(mode_t mode) {
  // The one caller gets `mode` from stat, so a symbolic link is described by what it leads to, and
  // sockets have been ruled out before.
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "another kind of file";
}

// The "status" of a reply's payload (an object) when it is not "ok".
std::optional<std::string> StatusOtherThanOK(std::string_view payload) {
  Result<std::vector<json::Member>> members = json::Members(payload);
  // A payload that cannot be read as an object has no status to object to, and counts like one
  // without the member.
  if (!members.ok()) return std::nullopt;
  for (const json::Member& m : *members) {
    if (m.key != "status") continue;
    // A status that is not a string is compared as its JSON text: null gives "null" and 5 gives
    // "5", neither of which equals ok, so --fail reports them.
    std::string status =
        json::KindOf(m.value) == json::Kind::kString ? json::DecodeString(m.value) : std::string(m.value);
    if (status != "ok") return status;
  }
  return std::nullopt;
}

enum class Output {
  kAsWritten,  // the bytes as they came
  kCompact,    // as they came, less any white space between tokens
  kPeople,     // indented, with strings readable
};

// Prints `json` as `how` says. For a person (`for_people`) the control
// characters a string may hold raw (DEL, C1 controls, bytes that are not
// UTF-8) are escaped, so that an answer cannot steer the terminal; for a
// program the bytes stay as they came.
int Print(std::string_view json, Output how, bool for_people) {
  // Starts as a copy of the input, so that text Reformat refuses is still printed, as it came.
  std::string text(json);
  if (how != Output::kAsWritten) {
    Result<std::string> r = how == Output::kPeople ? tools::Reformat(json, 2, tools::Strings::kReadable)
                                                   : tools::Reformat(json, 0, tools::Strings::kAsWritten);
    if (r.ok()) text = std::move(*r);
  }
  // Has to follow the reformatting, and keeps line feeds because the indented form is made of
  // them.
  if (for_people) text = EscapeControls(text, /*keep_line_feeds=*/true);
  // endl flushes, so that a failed write, to a full disk for example, shows in the stream's state
  // on the next line.
  std::cout << text << std::endl;
  return std::cout ? kReply : Fail(kErrAnswer, "cannot write the answer to standard output");
}

// Works in stages, each with its own exit status: arguments, payload, connection, exchange,
// answer. The request is complete and known to fit a frame before a socket is opened, so mistakes
// in it are reported even when no app runs. One request goes out and one answer is read.
int Main(const std::vector<std::string>& args) {
  // The flag beside each name tells whether the option takes a value.
  Result<tools::ParsedArgs> parsed = tools::ParseArgs(args, {{"help", false},
                                                             {"socket", true},
                                                             {"raw", false},
                                                             {"pretty", false},
                                                             {"compact", false},
                                                             {"timeout", true},
                                                             {"req-id", true},
                                                             {"fail", false},
                                                             {"verbose", false},
                                                             {"version", false}});
  if (!parsed.ok()) return Fail(kUsage, parsed.error().message());
  const tools::ParsedArgs& a = *parsed;
  // Answered before anything is required, so --help and --version work without a socket or METHOD.
  if (a.Has("help")) {
    std::cout << kUsageText;
    return kReply;
  }
  if (a.Has("version")) {
    std::cout << "wayfern-call " << tools::kVersion << "\n";
    return kReply;
  }
  const bool verbose = a.Has("verbose");
  const char* env_socket = getenv("WAYFERN_SOCKET");
  // The environment only supplies the default. A variable set to nothing ends in the same usage
  // error as one not set.
  std::string socket_path = a.Last("socket", env_socket != nullptr ? env_socket : "");
  if (socket_path.empty()) return Fail(kUsage, "--socket is required (or set WAYFERN_SOCKET)");
  sockaddr_un addr{};
  // The path needs room for its terminating NUL: on Linux sun_path has 108 bytes, so 107 is the
  // longest path accepted.
  if (socket_path.size() >= sizeof addr.sun_path) return Fail(kUsage, "socket path too long: " + socket_path);
  if (a.positionals.empty() || a.positionals[0].empty()) return Fail(kUsage, "METHOD is required");
  if (a.positionals.size() > 2) return Fail(kUsage, "unexpected argument " + Quote(a.positionals[2]));
  // --raw with --compact is let through; --raw then decides, as its branch comes first when
  // printing.
  if (a.Has("raw") && a.Has("pretty")) return Fail(kUsage, "--raw and --pretty do not go together");

  std::optional<DeadlineStream::Clock::time_point> deadline;
  // The default takes the same way through strtod as a value from the command line, and the
  // timeout message can quote either as text.
  std::string timeout_text = a.Last("timeout", std::to_string(app::kCallerWait.count()));
  char* end = nullptr;
  double timeout = std::strtod(timeout_text.c_str(), &end);
  // *end catches trailing text such as the s of "5s", and isfinite the "inf" and "nan" that strtod
  // accepts. The upper limit keeps the sums below in range: 1e9 s is 1e15 microseconds, or 1e18
  // nanoseconds, which still fits 64 bits.
  if (timeout_text.empty() || *end != '\0' || !std::isfinite(timeout) || timeout < 0 || timeout > 1e9) {
    return Fail(kUsage, "--timeout wants a number of seconds, not " + Quote(timeout_text));
  }
  // With 0 the deadline stays unset. 1.5 gives 1500000 microseconds from now, and time spent
  // reading the payload from standard input already counts.
  if (timeout > 0)
    deadline = DeadlineStream::Clock::now() + std::chrono::microseconds(std::llround(timeout * 1e6));

  ipc::Envelope req;
  req.Type = ipc::kTypeReq;
  // The answer has to carry this same ID, or it is refused below.
  req.ReqID = a.Last("req-id", "wayfern-call-" + std::to_string(getpid()));
  req.Method = a.positionals[0];
  if (a.positionals.size() == 2) {
    Result<std::string> text = PayloadText(a.positionals[1]);
    if (!text.ok()) return Fail(kPayloadRefused, text.error().message());
    // Checked before it goes into the envelope, whose Payload is JSON text, so that a typing
    // mistake is reported here rather than by the app.
    if (Error err = json::Check(*text))
      return Fail(kPayloadRefused, "payload is not valid JSON: " + err.message());
    req.Payload = std::move(*text);
  }
  // Encoded whole, so that a request too large for a frame is refused with
  // its size.
  Result<std::string> encoded = ipc::MarshalEnvelope(req, SIZE_MAX);
  if (!encoded.ok()) return Fail(kPayloadRefused, encoded.error().message());
  // PayloadText lets through a payload of exactly MaxFrameSize bytes; the method, the ID and the
  // rest of the envelope come on top, so only the whole tells whether it fits.
  if (encoded->size() > ipc::MaxFrameSize) {
    return Fail(kPayloadRefused, "payload too large: the request takes " + std::to_string(encoded->size()) +
                                     " bytes, a frame at most " + std::to_string(ipc::MaxFrameSize));
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(kNoConnection, SystemError("socket", errno).message());
  addr.sun_family = AF_UNIX;
  // The extra byte is the terminating NUL, for which the length check above left room.
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved at once, since close and stat may overwrite errno.
    int e = errno;
    close(fd);
    if (e == ENOENT) return Fail(kNoConnection, "no socket at " + socket_path + " (is wayfern-app running?)");
    struct stat st {};
    // Linux answers ECONNREFUSED for a file that is not a socket too, so this has to be asked
    // before that error is taken to mean that nobody listens.
    if (stat(socket_path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return Fail(kNoConnection, socket_path + " is not a socket but " + FileKind(st.st_mode) +
                                     " (is --socket the path wayfern-app was given?)");
    }
    if (e == ECONNREFUSED) return Fail(kNoConnection, "nothing accepts connections on " + socket_path);
    return Fail(kNoConnection, "cannot connect to " + socket_path + ": " + strerror(e));
  }

  DeadlineStream conn(fd, deadline);
  if (verbose) std::cerr << "> " << EscapeControls(*encoded) << "\n";
  const auto sent_at = DeadlineStream::Clock::now();
  // Whatever ends the exchange early, `started` telling whether a part of
  // the answer had come.
  auto broken = [&](const Error& err, bool started) {
    // Closes the socket for every early end, so the callers below only return what this gives.
    close(fd);
    if (err.Is(ErrTimeout())) return Fail(kTimedOut, "no answer within " + timeout_text + " s");
    // `started` is still false while the header is being read; there ErrUnexpectedEOF is what
    // tells that a part of it had come.
    if (err.Is(ErrEOF()) || err.Is(ErrUnexpectedEOF()) || err.Is(ErrPeerClosed())) {
      // The app logs why it closes a connection it could not serve.
      return Fail(kNoAnswer, std::string(started || err.Is(ErrUnexpectedEOF())
                                             ? "the app closed the connection in the middle of its answer"
                                             : "the app closed the connection without answering") +
                                 kSeeTheLog);
    }
    return Fail(kNoAnswer, "connection to the app failed: " + err.message());
  };
  if (Error err = ipc::WriteFrame(conn, req)) return broken(err, false);

  char header[ipc::kFrameHeaderSize];
  if (Error err = ipc::ReadFull(conn, header, sizeof header)) return broken(err, false);
  const uint32_t n = ipc::DecodeFrameHeader(header);
  // Tested before the buffer is made: the length comes from the peer, and a 32-bit number could
  // ask for almost 4 GiB. An empty body could not hold an envelope.
  if (n == 0 || n > ipc::MaxFrameSize) {
    close(fd);
    return Fail(kNoAnswer, "bad answer frame: length " + std::to_string(n));
  }
  std::string body(n, '\0');
  // The header has arrived, so from here an end of the connection is one in the middle of the
  // answer.
  if (Error err = ipc::ReadFull(conn, body.data(), n)) return broken(err, true);
  close(fd);

  // Comes before the checks of the answer, so that a malformed one is described as well, with "?"
  // for its type. The size leaves out the frame header, and the time runs from before the request
  // was written.
  if (verbose) {
    auto took = std::chrono::duration<double, std::milli>(DeadlineStream::Clock::now() - sent_at).count();
    Result<ipc::Envelope> peek = ipc::UnmarshalEnvelope(body);
    char ms[32];
    snprintf(ms, sizeof ms, "%.1f", took);
    std::cerr << "< " << EscapeControls(peek.ok() ? peek->Type : "?") << ", " << n << " bytes, in " << ms
              << " ms\n";
  }
  Result<ipc::Envelope> answer = ipc::UnmarshalEnvelope(body);
  if (!answer.ok()) return Fail(kNoAnswer, "bad answer: " + answer.error().message());
  if (answer->Type != ipc::kTypeReply && answer->Type != ipc::kTypeErr) {
    return Fail(kNoAnswer, "bad answer: type " + Quote(answer->Type));
  }
  // An answer to some other request must not pass for this one's.
  if (answer->ReqID != req.ReqID) {
    return Fail(kNoAnswer, "bad answer: req_id " + Quote(answer->ReqID) + " instead of " + Quote(req.ReqID));
  }

  const bool on_terminal = isatty(STDOUT_FILENO);
  // --pretty wins over --compact when both are given. With neither, nor --raw, the terminal
  // decides: output into a pipe is compact.
  bool pretty = a.Has("pretty") || (!a.Has("compact") && !a.Has("raw") && on_terminal);
  // Separate from `pretty`, because --raw and --compact on a terminal keep their layout but still
  // need control characters escaped.
  bool for_people = pretty || on_terminal;
  int status = kReply;
  // --raw prints error envelopes too. Otherwise standard output stays empty for an error or for a
  // reply without payload, the latter still ending with status 0.
  if (a.Has("raw")) {
    status = Print(body, Output::kAsWritten, for_people);
  } else if (answer->Type == ipc::kTypeReply && !answer->Payload.empty()) {
    status = Print(answer->Payload, pretty ? Output::kPeople : Output::kCompact, for_people);
  }
  // Takes precedence over `status`: an error answer ends with kErrAnswer whether or not --raw
  // managed to print it.
  if (answer->Type == ipc::kTypeErr) {
    // Decoded text from the app, which may quote a broker's answer: always
    // for a person, and always one line.
    std::cerr << EscapeControls(answer->Error) << "\n";
    return kErrAnswer;
  }
  // Only after the payload was printed in full; when that failed, its status stands and --fail is
  // not looked at.
  if (status == kReply && a.Has("fail")) {
    if (std::optional<std::string> not_ok = StatusOtherThanOK(answer->Payload)) {
      return Fail(kNotOK, "the reply's status is " + Quote(*not_ok) + " (--fail)");
    }
  }
  return status;
}

}  // namespace
}  // namespace wayfern::call

// The program's name goes along as the first element; Main expects METHOD in positionals[0], so it
// relies on ParseArgs to leave the name out.
int main(int argc, char** argv) { return wayfern::call::Main(std::vector<std::string>(argv, argv + argc)); }
