// wayfern-devbroker: a local stand-in for the managed broker.
#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>
#include <tuple>

#include "backend/headers.h"
#include "backend/identity.h"
#include "backend/signer.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "common/args.h"
#include "devbroker/broker.h"
#include "devbroker/http_backlog.h"
#include "devbroker/recording.h"
#include "devbroker/upstream.h"
#include "json/json.h"

namespace wayfern::devbroker {
namespace {

// Kept in step by hand with the option list in Main: an option added there is accepted but stays
// out of --help until it is described here.
constexpr char kUsage[] = R"(Usage: wayfern-devbroker [options]

A local stand-in for the managed broker, for development and tests: it checks
the signature of every request and answers asks from its catalog, or records
a real broker and replays it. wayfern-devbroker(1) is the reference: answers,
log lines, recording and replay, exit statuses, examples.

Options:
  --listen ADDR       127.0.0.1:PORT or [::1]:PORT (any loopback address);
                      port 0 picks a free one (default 127.0.0.1:0). The first
                      line on standard output is "listening on http://ADDR".
  --prefix PATH       path prefix of the endpoints (default /io.orvel.wayfern)
  --max-skew SECONDS  largest distance between a request's timestamp and the
                      clock that is accepted (default 300)
  --allow CALLER      accept only this caller, the 43-character X-Orvel-Caller
                      value (or the 44-character public_key of its identity
                      file); repeatable, and combines with --allow-file
  --allow-file FILE   accept only the callers in FILE, one per line; blank
                      lines and lines starting with # are skipped; at most
                      16 MiB
  --catalog FILE      serve this catalog instead of the built-in one; at most
                      16 MiB
  --print-catalog     print the built-in catalog and exit
  --print-caller IDENTITY
                      print the X-Orvel-Caller value of the app with this
                      identity file (what --allow takes) and exit
  --new-per-minute N  let each caller have at most N new cheatsheets in any 60
                      seconds; past that, asks that need a new one answer
                      status rate_limited with error.retry_after (seconds).
                      A cheatsheet is new until it was first served to anyone
                      (default 0: no limit)
  --unavailable-every N
                      answer every N-th request with 503 and a Retry-After
                      header, before any other check (default 0: none)
  --retry-after SECONDS
                      the Retry-After of those answers (default 1)
  --unavailable-for SECONDS
                      answer every request with 503 for SECONDS after the
                      start, Retry-After being the seconds left
  --tls-cert FILE     serve HTTPS with this certificate (PEM) ...
  --tls-key FILE      ... and this private key (PEM); both or neither
  --version           print the version and exit
  -h, --help          print this text and exit

Recording and replay, instead of the catalog:
  --record DIR --upstream ORIGIN
                      forward every request unchanged to ORIGIN (https://HOST
                      or http://HOST, with :PORT if needed, no path), return
                      its answer unchanged, and write each exchange to DIR as
                      one JSON file; nothing is checked here
  --replace           with --record: remove the recordings in DIR first, and
                      record afresh from 000001
  --replay DIR        answer from the recordings in DIR, checking signatures,
                      skew and --allow as always; a request with no recording
                      answers 404 saying what differs from the closest one,
                      or with --upstream is forwarded and recorded in DIR
  --list DIR          print a line for each recording in DIR (file, method
                      and path, status, the task's first words) and exit
)";

int UsageError(const std::string& message) {
  std::cerr << "wayfern-devbroker: " << EscapeControls(message) << " (try --help)\n";
  return 2;
}

// Messages may name files and quote what they hold: escaped, one line.
int StartError(const std::string& message) {
  Log(EscapeControls("wayfern-devbroker: " + message));
  return 1;
}

// A caller value as --allow and --allow-file take it: the X-Orvel-Caller
// form (43 characters, unpadded), or the padded form an identity file's
// public_key has (44, ending in "="). nullopt for anything else.
std::optional<std::string> CallerOf(std::string_view text) {
  if (text.size() == 44 && text.back() == '=') text.remove_suffix(1);
  if (!IsCallerValue(text)) return std::nullopt;
  return std::string(text);
}

// The X-Orvel-Caller value the app sends with the identity file at `path`.
// The file must exist: it is never created here.
Result<std::string> CallerOfIdentity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Error::Wrap("identity " + path + ": ", SystemError("stat", errno));
  Result<backend::PrivateKey> key = backend::loadIdentity(path);
  if (!key.ok()) return key.error();
  return base64::Encode(key->public_key(), base64::Padding::kUnpadded);
}

// Why `host`:`port` cannot be bound, as errno tells it (the HTTP library
// does not say).
int BindError(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return EINVAL;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int err = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd, 1) == 0 ? 0 : errno;
  close(fd);
  return err;
}

// Two spellings of one host: `host` goes to inet_pton and to the bind calls, `url_host` into the
// printed URL. With port 0, Main replaces `port` by the one the system picked.
struct ListenAddr {
  std::string host;  // an IP literal
  int port = 0;
  std::string url_host;  // the host as written in a URL: [::1] for IPv6
};

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[::1]:8080" gives
// the host "::1", the URL host "[::1]" and the port 8080.
Result<ListenAddr> ParseListen(const std::string& text) {
  ListenAddr addr;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error::New("--listen wants HOST:PORT, as in 127.0.0.1:0");
  addr.host = text.substr(0, colon);
  addr.url_host = addr.host;
  // Longer than two characters, so that "[]" is not stripped to an empty host; it stays as it is
  // and fails as an address below.
  if (addr.host.size() > 2 && addr.host.front() == '[' && addr.host.back() == ']') {
    addr.host = addr.host.substr(1, addr.host.size() - 2);
  }
  // Room for either family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6, in network order.
  // It takes no names, so "localhost" is refused.
  unsigned char buf[16];
  bool loopback = false;
  if (inet_pton(AF_INET, addr.host.c_str(), buf) == 1) {
    loopback = buf[0] == 127;
  } else if (inet_pton(AF_INET6, addr.host.c_str(), buf) == 1) {
    // IPv6 has a single loopback address. Comparing bytes and not text also accepts it written out
    // as 0:0:0:0:0:0:0:1.
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    loopback = std::equal(buf, buf + 16, kLoopback6);
    // Brackets are put back from the bare host, so an address given without them still makes a
    // valid URL.
    addr.url_host = "[" + addr.host + "]";
  }
  if (!loopback) return Error::New("--listen takes a loopback address (127.0.0.1, [::1]), not " + addr.host);
  std::string port = text.substr(colon + 1);
  // The length and digit tests come before std::stoi, which throws on text without digits and on
  // overflow. Five digits are at most 99999, which fits an int and is then held against 65535. A
  // sign is no digit, so "-1" fails too.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return Error::New("--listen port must be a number from 0 to 65535, not " + Quote(port));
  }
  addr.port = std::stoi(port);
  return addr;
}

// The largest --catalog and --allow-file read: far past any real catalog or
// list of callers (16 MiB holds about 380,000 caller lines), and short of
// what an endless file (/dev/zero) would take.
constexpr size_t kMaxInputFile = size_t{16} << 20;

// The message for a --catalog or --allow-file past kMaxInputFile.
std::string TooLarge(const std::string& flag, const std::string& path) {
  return flag + " " + path + ": larger than " + std::to_string(kMaxInputFile >> 20) + " MiB, the most it reads";
}

Error AddAllowFile(const std::string& path, std::set<std::string>* allowed) {
  Result<std::string> text = ReadAll(path, kMaxInputFile);
  if (!text.ok() && text.error().Is(ErrFileTooLarge())) return Error::New(TooLarge("--allow-file", path));
  if (!text.ok()) return Error::Wrap("--allow-file " + path + ": ", text.error());
  size_t line_no = 0;
  for (size_t start = 0; start < text->size();) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line = TrimSpace(std::string_view(*text).substr(start, end - start));
    ++line_no;
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::optional<std::string> caller = CallerOf(line);
    if (!caller) {
      return Error::New("--allow-file " + path + " line " + std::to_string(line_no) +
                        ": not a caller value (43 characters of base64, or 44 ending in =)");
    }
    allowed->emplace(std::move(*caller));
  }
  return Error();
}

// What --record and --replay need, and the options they leave no room for.
Error CheckModeFlags(const tools::ParsedArgs& a) {
  const bool record = a.Has("record"), replay = a.Has("replay");
  if (record && replay) {
    return Error::New(
        "--record and --replay do not go together (--replay DIR --upstream ORIGIN records "
        "what no recording answers)");
  }
  if (a.Has("replace") && !record) return Error::New("--replace goes with --record");
  if (record && !a.Has("upstream")) return Error::New("--record needs --upstream ORIGIN to record from");
  if (a.Has("upstream") && !record && !replay) return Error::New("--upstream goes with --record or --replay");
  for (const char* mode : {"record", "replay"}) {
    if (a.Has(mode) && a.Last(mode).empty()) return Error::New("--" + std::string(mode) + " needs a folder");
  }
  // With --record the upstream checks and answers everything; with --replay
  // the recordings answer.
  const std::vector<std::string> unused =
      record ? std::vector<std::string>{"catalog",           "prefix",      "allow",
                                        "allow-file",        "max-skew",    "new-per-minute",
                                        "unavailable-every", "retry-after", "unavailable-for"}
             : std::vector<std::string>{"catalog", "prefix", "new-per-minute"};
  for (const std::string& flag : unused) {
    if ((record || replay) && a.Has(flag)) {
      return Error::New("--" + flag + " does not apply with --" + (record ? "record" : "replay"));
    }
  }
  return Error();
}

Request FromHTTP(const httplib::Request& hreq) {
  Request req{hreq.method, hreq.path, {}, hreq.body, hreq.target};
  for (const auto& [name, value] : hreq.headers) backend::AddHeaderLine(req.headers, name, value);
  return req;
}

// Answers as the upstream or a recording did: the status, the kept headers
// and the body, unchanged.
void SendAsIs(const Answer& answer, httplib::Response& hres) {
  // The body is assigned directly because set_content would also set a content type; here that has
  // to come from the answer's own headers.
  hres.status = answer.status;
  for (const auto& [name, value] : answer.headers) hres.set_header(name, value);
  hres.body = answer.body;
}

// The log line of a request answered by replay or forwarding: the path as
// matched and recorded, with its query.
void LogExchange(const Request& req, int status, std::string_view verdict) {
  auto caller = req.headers.find(backend::kCallerHeader);
  Log(LogLine(req.method, req.target.empty() ? req.path : req.target,
              caller == req.headers.end() ? nullptr : &caller->second, status, verdict));
}

// The request handling of --record and --replay.
struct Recording {
  Broker& broker;            // its checks, for replay
  const Upstream* upstream;  // null: replay only
  Recorder* recorder;        // with upstream
  Recordings* recordings;    // null: record only

  void Handle(const httplib::Request& hreq, httplib::Response& hres) {
    Request req = FromHTTP(hreq);
    Answer answer;
    // Only a path (and query) is forwarded, recorded or looked up: a target
    // such as "@host/x" would name another host once put after the origin.
    if (!IsOriginForm(req.target)) {
      answer = Answer{400, "{\"error\":\"bad_request\",\"message\":", "not a path"};
      json::AppendString(answer.body,
                         "the request target must be a path starting with /, not " + Quote(req.target));
      answer.body += "}";
      answer.headers["Content-Type"] = "application/json";
      SendAsIs(answer, hres);
      LogExchange(req, answer.status, answer.verdict);
      return;
    }
    if (recordings != nullptr) {
      if (std::optional<Answer> refused = broker.Refuse(req, static_cast<int64_t>(std::time(nullptr)))) {
        refused->headers.emplace("Content-Type", "application/json");
        SendAsIs(*refused, hres);
        LogExchange(req, refused->status, refused->verdict);
        return;
      }
      if (std::optional<Recordings::Found> found = recordings->Find(req)) {
        SendAsIs(found->answer, hres);
        LogExchange(req, found->answer.status,
                    "replayed " + found->file + " (request " + std::to_string(found->nth) + ", " +
                        std::to_string(found->of) + " recorded)");
        return;
      }
      if (upstream == nullptr) {
        answer = NoRecording(req, recordings->Closest(req));
        SendAsIs(answer, hres);
        LogExchange(req, answer.status, answer.verdict);
        return;
      }
    }
    Result<Answer> forwarded = upstream->Forward(req);
    if (!forwarded.ok()) {
      std::string message =
          "no answer from the upstream " + upstream->origin() + ": " + forwarded.error().message();
      answer = Answer{502, "{\"error\":\"bad_gateway\",\"message\":", ""};
      json::AppendString(answer.body, message);
      answer.body += "}";
      answer.headers["Content-Type"] = "application/json";
      SendAsIs(answer, hres);
      LogExchange(req, 502, "not recorded: " + message);
      return;
    }
    SendAsIs(*forwarded, hres);
    Exchange ex = MakeExchange(req, *forwarded);
    Result<std::string> file = recorder->Write(ex);
    if (!file.ok()) {
      LogExchange(req, forwarded->status, "forwarded; NOT RECORDED: " + file.error().message());
      return;
    }
    if (recordings != nullptr) recordings->Add(*file, std::move(ex), true);
    LogExchange(req, forwarded->status, "forwarded, recorded as " + *file);
  }
};

// One line for a recording replay does not answer from.
void LogSkipped(const std::string& why) {
  Log(EscapeControls("wayfern-devbroker: skipped the recording " + why));
}

// The first words of a recorded ask's task, or empty.
std::string TaskStart(std::string_view body) {
  Result<std::vector<json::Member>> members = json::Members(body);
  if (!members.ok()) return "";
  for (const json::Member& m : *members) {
    if (m.key != "task" || json::KindOf(m.value) != json::Kind::kString) continue;
    std::string task = json::DecodeString(m.value), out;
    size_t words = 0;
    for (size_t i = 0; i < task.size() && words < 8;) {
      size_t end = task.find(' ', i);
      if (end == std::string::npos) end = task.size();
      if (end > i) out += (words++ > 0 ? " " : "") + task.substr(i, std::min<size_t>(end - i, 40));
      i = end + 1;
    }
    return out.size() < task.size() ? out + "..." : out;
  }
  return "";
}

// --list DIR: a line for each recording replay would answer from, in order.
int ListRecordings(const std::string& dir) {
  std::vector<std::string> skipped;
  std::vector<Recordings::Listed> listed;
  Result<std::unique_ptr<Recordings>> loaded = Recordings::Load(dir, &skipped, &listed);
  if (!loaded.ok()) return StartError("recordings " + loaded.error().message());
  for (const std::string& why : skipped) LogSkipped(why);
  std::vector<std::array<std::string, 4>> rows;
  std::array<size_t, 4> width{};
  for (const Recordings::Listed& r : listed) {
    std::string status = std::to_string(r.ex.answer.status);
    if (Result<std::vector<json::Member>> members = json::Members(r.ex.answer.body); members.ok()) {
      for (const json::Member& m : *members) {
        if (m.key == "status" && json::KindOf(m.value) == json::Kind::kString) {
          status += " " + json::DecodeString(m.value);
        }
      }
    }
    // Whatever the files hold is shown escaped.
    rows.push_back({EscapeControls(r.file), EscapeControls(r.ex.method + " " + r.ex.path),
                    EscapeControls(status), EscapeControls(TaskStart(r.ex.request_body))});
    for (size_t i = 0; i < 4; ++i) width[i] = std::max(width[i], rows.back()[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < 4; ++i) {
      line += row[i];
      if (i < 3 && !row[i + 1].empty()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
  std::cout << std::flush;
  return std::cout ? 0 : 1;
}

// Stops serving on the first SIGINT or SIGTERM, both of which must already
// be blocked in every thread: the listening socket closes at once, a request
// that comes on a connection left open is refused, and once the requests in
// progress have ended the connections left open are shut down, so that the
// server returns now. (The HTTP library would keep an idle keep-alive
// connection for seconds more, and serve what came on it.)
std::atomic<bool> g_signalled{false}, g_stopped{false};
// Requests between the pre-routing handler and the log call the library
// makes once the answer is written; OnRequest notes them on its thread.
std::atomic<int> g_in_flight{0};
thread_local bool t_counted = false;
// The longest a request may take to end: the upstream's own limit.
constexpr auto kLongestRequest = std::chrono::seconds(130);

// The port of a socket's address of `get` (getsockname, getpeername), or -1.
int PortOf(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// Shuts down every connection accepted on `port`: the connected sockets of
// this process whose own address has that port (the upstream's connections
// have ports of their own).
void ShutDownConnections(int port) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd == dirfd(d) || PortOf(fd, getsockname) != port || PortOf(fd, getpeername) < 0) continue;
    shutdown(fd, SHUT_RDWR);
  }
  closedir(d);
}

std::thread WatchSignals(httplib::Server* server, int port) {
  return std::thread([server, port] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    g_signalled = true;
    // stop() acts only on a running server: a signal during start-up waits
    // for it to run.
    while (!g_stopped && !server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (g_stopped) return;
    server->stop();
    auto give_up = std::chrono::steady_clock::now() + kLongestRequest;
    while (g_in_flight > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ShutDownConnections(port);
  });
}

// Counts a request in, or refuses it once stopping.
httplib::Server::HandlerResponse OnRequest(const httplib::Request& hreq, httplib::Response& hres) {
  if (g_signalled) {
    hres.status = 503;
    hres.set_header("Connection", "close");
    hres.set_content(R"({"error":"unavailable","message":"the broker is stopping"})", "application/json");
    Log(LogLine(hreq.method, hreq.target, nullptr, 503, "stopping"));
    return httplib::Server::HandlerResponse::Handled;
  }
  if (!t_counted) ++g_in_flight;
  t_counted = true;
  return httplib::Server::HandlerResponse::Unhandled;
}

// Counts a request out, once its answer is written.
void OnAnswered(const httplib::Request&, const httplib::Response&) {
  if (t_counted) --g_in_flight;
  t_counted = false;
}

// The answers of a busy broker it was asked to play, for the start-up line.
std::string BusyModes(const Options& o, int64_t unavailable_for) {
  // Each part brings its own leading "; ", so the result can be appended as it is and is empty
  // when no mode is on. Limits of 5 a minute and 30 seconds give "; 5 new cheatsheets a minute per
  // caller; 503 for the first 30s". `unavailable_for` is passed in because Options keeps the end
  // time and not the length.
  std::string out;
  if (o.new_per_minute > 0) out += "; " + std::to_string(o.new_per_minute) + " new cheatsheets a minute per caller";
  if (o.unavailable_every > 0) {
    out += "; 503 to one request in " + std::to_string(o.unavailable_every) + ", Retry-After " +
           std::to_string(o.retry_after_seconds);
  }
  if (unavailable_for > 0) out += "; 503 for the first " + std::to_string(unavailable_for) + "s";
  return out;
}

int Main(const std::vector<std::string>& args) {
  Result<tools::ParsedArgs> parsed =
      tools::ParseArgs(args, {{"help", false},          {"listen", true},
                              {"prefix", true},         {"max-skew", true},
                              {"allow", true},          {"allow-file", true},
                              {"catalog", true},        {"print-catalog", false},
                              {"new-per-minute", true}, {"unavailable-every", true},
                              {"retry-after", true},    {"unavailable-for", true},
                              {"tls-cert", true},       {"tls-key", true},
                              {"record", true},         {"replay", true},
                              {"upstream", true},       {"replace", false},
                              {"list", true},           {"print-caller", true},
                              {"version", false}});
  if (!parsed.ok()) return UsageError(parsed.error().message());
  const tools::ParsedArgs& a = *parsed;
  if (a.Has("help")) {
    std::cout << kUsage;
    return 0;
  }
  if (a.Has("version")) {
    std::cout << "wayfern-devbroker " << tools::kVersion << "\n";
    return 0;
  }
  if (a.Has("print-catalog")) {
    std::cout << BuiltinCatalogText();
    return 0;
  }
  if (a.Has("print-caller")) {
    Result<std::string> caller = CallerOfIdentity(a.Last("print-caller"));
    if (!caller.ok()) return StartError(caller.error().message());
    std::cout << *caller << "\n";
    return 0;
  }
  if (a.Has("list")) return ListRecordings(a.Last("list"));
  if (!a.positionals.empty()) return UsageError("unexpected argument " + Quote(a.positionals[0]));

  const bool record = a.Has("record"), replay = a.Has("replay");
  if (Error err = CheckModeFlags(a)) return UsageError(err.message());

  Result<ListenAddr> listen = ParseListen(a.Last("listen", "127.0.0.1:0"));
  if (!listen.ok()) return UsageError(listen.error().message());

  Options options;
  options.prefix = a.Last("prefix", options.prefix);
  while (options.prefix.ends_with('/')) options.prefix.pop_back();
  if (!options.prefix.empty() && options.prefix[0] != '/') return UsageError("--prefix must start with /");

  int64_t unavailable_for = 0;
  for (auto [flag, unit, dest] : {std::tuple{"max-skew", " of seconds", &options.max_skew_seconds},
                                  {"new-per-minute", "", &options.new_per_minute},
                                  {"unavailable-every", "", &options.unavailable_every},
                                  {"retry-after", " of seconds", &options.retry_after_seconds},
                                  {"unavailable-for", " of seconds", &unavailable_for}}) {
    if (!a.Has(flag)) continue;
    std::string text = a.Last(flag);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
      return UsageError("--" + std::string(flag) + " must be a whole number" + unit + ", not " + Quote(text));
    }
    *dest = std::stoll(text);
  }
  if (unavailable_for > 0) options.unavailable_until = static_cast<int64_t>(std::time(nullptr)) + unavailable_for;

  for (const std::string& text : a.All("allow")) {
    std::optional<std::string> caller = CallerOf(text);
    if (!caller) {
      return UsageError(
          "--allow " + Quote(text) +
          " is not a caller value: 43 characters of base64 (the X-Orvel-Caller value), or the 44 "
          "of an identity file's public_key; --print-caller IDENTITY prints it");
    }
    options.allowed.insert(std::move(*caller));
  }
  for (const std::string& file : a.All("allow-file")) {
    if (Error err = AddAllowFile(file, &options.allowed)) return UsageError(err.message());
  }

  std::string cert = a.Last("tls-cert"), key = a.Last("tls-key");
  if (cert.empty() != key.empty()) return UsageError("--tls-cert and --tls-key go together");

  std::unique_ptr<Upstream> upstream;
  if (a.Has("upstream")) {
    Result<std::unique_ptr<Upstream>> made = Upstream::New(a.Last("upstream"));
    if (!made.ok()) return UsageError(made.error().message());
    upstream = std::move(*made);
  }
  const std::string dir = record ? a.Last("record") : a.Last("replay");
  std::unique_ptr<Recordings> recordings;
  size_t skipped_files = 0;
  if (replay) {
    std::vector<std::string> skipped;
    Result<std::unique_ptr<Recordings>> loaded = Recordings::Load(dir, &skipped);
    if (!loaded.ok()) return StartError("recordings " + loaded.error().message());
    for (const std::string& why : skipped) LogSkipped(why);
    skipped_files = skipped.size();
    recordings = std::move(*loaded);
  }
  if (a.Has("replace")) {
    size_t removed = 0;
    if (Error err = RemoveRecordings(dir, &removed))
      return StartError("cannot replace the recordings in " + dir + ": " + err.message());
    if (removed > 0)
      Log(EscapeControls("wayfern-devbroker: removed the " + std::to_string(removed) + " recordings in " +
                         dir));
  }
  std::unique_ptr<Recorder> recorder;
  if (upstream) {
    Result<std::unique_ptr<Recorder>> opened = Recorder::Open(dir);
    if (!opened.ok()) return StartError("cannot record into " + dir + ": " + opened.error().message());
    recorder = std::move(*opened);
  }

  std::string catalog_name = "built-in catalog", catalog_text(BuiltinCatalogText());
  if (a.Has("catalog")) {
    catalog_name = "catalog " + a.Last("catalog");
    Result<std::string> text = ReadAll(a.Last("catalog"), kMaxInputFile);
    if (!text.ok() && text.error().Is(ErrFileTooLarge())) return UsageError(TooLarge("--catalog", a.Last("catalog")));
    if (!text.ok()) return StartError(catalog_name + ": " + text.error().message());
    catalog_text = std::move(*text);
  }
  Result<Catalog> catalog = ParseCatalog(catalog_text);
  if (!catalog.ok()) return StartError(catalog_name + ": " + catalog.error().message());
  size_t sites = catalog->sites.size();

  // Blocked before any thread starts, so only the watcher takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (cert.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server->is_valid()) return StartError("cannot load the TLS certificate " + cert + " and key " + key);
  }

  Broker broker(std::move(*catalog), options);
  httplib::Server::Handler handle = [&broker](const httplib::Request& hreq, httplib::Response& hres) {
    Request req = FromHTTP(hreq);
    Answer answer = broker.Handle(req, static_cast<int64_t>(std::time(nullptr)));
    hres.status = answer.status;
    for (const auto& [name, value] : answer.headers) hres.set_header(name, value);
    hres.set_content(answer.body, "application/json");
    Log(Broker::LogLine(req, answer));
  };
  Recording recording{broker, upstream.get(), recorder.get(), recordings.get()};
  auto handle_recorded = [&recording](const httplib::Request& hreq, httplib::Response& hres) {
    recording.Handle(hreq, hres);
  };
  if (record || replay) handle = handle_recorded;
  for (auto route : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                     &httplib::Server::Patch, &httplib::Server::Delete, &httplib::Server::Options}) {
    (server.get()->*route)(".*", handle);
  }
  // Errors the HTTP layer answers by itself (a malformed request, a body too
  // large) get a JSON body and a log line too.
  server->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& hreq, httplib::Response& hres) {
        if (!hres.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string reason = "refused by the HTTP layer with status " + std::to_string(hres.status);
        hres.set_content("{\"error\":\"http\",\"message\":\"" + reason + "\"}", "application/json");
        Log(LogLine(hreq.method, hreq.path, nullptr, hres.status, reason));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server->set_payload_max_length(1 << 20);
  // An answer goes out as two writes (head, then body). With Nagle's
  // algorithm the body would wait for the ACK of the head, which the caller
  // delays: 40 ms added to every call.
  server->set_tcp_nodelay(true);
  WideBacklog backlog(*server);

  bool bound = listen->port == 0 ? (listen->port = server->bind_to_any_port(listen->host)) > 0
                                 : server->bind_to_port(listen->host, listen->port);
  if (!bound) {
    int err = BindError(listen->host, listen->port);
    return StartError("cannot listen on " + a.Last("listen", "127.0.0.1:0") +
                      (err == EADDRINUSE ? std::string(": address in use")
                       : err != 0        ? std::string(": ") + strerror(err)
                                         : std::string()));
  }
  backlog.Widen();
  std::string base =
      (cert.empty() ? "http://" : "https://") + listen->url_host + ":" + std::to_string(listen->port);
  std::cout << "listening on " << base << std::endl;
  std::string serving = std::to_string(sites) + " sites from the " + catalog_name;
  if (replay) {
    serving = "replaying " + std::to_string(recordings->size()) + " recordings from " + dir;
    if (skipped_files > 0) serving += " (" + std::to_string(skipped_files) + " skipped)";
    if (upstream) serving += ", recording there what " + upstream->origin() + " answers to the others";
  }
  if (record) {
    Log(EscapeControls("wayfern-devbroker: recording into " + dir + " what " + upstream->origin() +
                       " answers; base URL " + base + " followed by the upstream's path"));
  } else {
    Log(EscapeControls(
        "wayfern-devbroker: " + serving + "; base URL " + base +
        (replay ? std::string(" followed by the recorded path") : options.prefix) + "; callers: " +
        (options.allowed.empty() ? std::string("any") : std::to_string(options.allowed.size()) + " allowed") +
        "; max skew " + std::to_string(options.max_skew_seconds) + "s" +
        BusyModes(options, unavailable_for)));
  }

  server->set_pre_routing_handler(OnRequest);
  server->set_logger(OnAnswered);
  std::thread watcher = WatchSignals(server.get(), listen->port);
  server->listen_after_bind();
  g_stopped = true;
  if (!g_signalled) {
    // The watcher waits for a signal that will not come; once it sees
    // g_stopped it no longer touches the server.
    watcher.detach();
    return StartError("the server stopped unexpectedly");
  }
  watcher.join();
  Log("wayfern-devbroker: stopped" + (record || replay ? std::string() : "; " + broker.Summary()));
  return 0;
}

}  // namespace
}  // namespace wayfern::devbroker

// Passes on all of argv, the program name included, and returns Main's result as the exit status.
int main(int argc, char** argv) {
  return wayfern::devbroker::Main(std::vector<std::string>(argv, argv + argc));
}
