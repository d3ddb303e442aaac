// wayfern-devbroker: a local stand-in for the managed broker.
#include <arpa/inet.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>
#include <tuple>

#include "backend/headers.h"
#include "backend/signer.h"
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

constexpr char kUsage[] = R"(Usage: wayfern-devbroker [options]

A local stand-in for the managed broker, for development and tests. It checks
the three signature headers of every request (401 with a JSON reason when they
fail) and answers
  POST {prefix}/v1/ask       from its catalog of cheatsheets
  POST {prefix}/v1/outcomes  201 with an id for an ask id it issued to the same
                             caller; outcomes are kept in memory and logged
A cheatsheet marked "invalid" in the catalog answers status synth_invalid.
Each request is logged on standard error in one line with its caller and
verdict. Point the app at it with WAYFERN_BACKEND_URL=http://ADDR{prefix}.

Options:
  --listen ADDR       127.0.0.1:PORT or [::1]:PORT (any loopback address);
                      port 0 picks a free one (default 127.0.0.1:0). The first
                      line on standard output is "listening on http://ADDR".
  --prefix PATH       path prefix of the endpoints (default /io.orvel.wayfern)
  --max-skew SECONDS  largest distance between a request's timestamp and the
                      clock that is accepted (default 300)
  --allow CALLER      accept only this caller, the 43-character X-Orvel-Caller
                      value; repeatable, and combines with --allow-file
  --allow-file FILE   accept only the callers in FILE, one per line; blank
                      lines and lines starting with # are skipped; at most
                      16 MiB
  --catalog FILE      serve this catalog instead of the built-in one; at most
                      16 MiB
  --print-catalog     print the built-in catalog and exit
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
  -h, --help          print this text and exit

It remembers the most recent 1024 callers and the most recent 4096 ids issued
to each; a caller pushed out starts afresh.

Each log line shows the method, path and caller as they came when they are
plain printable characters, else quoted with escapes (\n, \x1b); the verdict's
control characters are escaped too, so one request is always one line.

Recording and replay, instead of the catalog:
  --record DIR --upstream ORIGIN
                      forward every request unchanged to ORIGIN (https://HOST
                      or http://HOST, with :PORT if needed, no path), return
                      its answer unchanged, and write each exchange to DIR as
                      one JSON file (created with mode 700; new files are
                      added after those already there). Nothing is checked
                      here: the upstream checks. The signature covers the
                      path, so the path of the app's base URL must equal the
                      upstream's: WAYFERN_BACKEND_URL=http://ADDR/io.orvel.wayfern
                      for https://broker.example/io.orvel.wayfern. An
                      upstream that cannot be reached answers 502, and
                      nothing is recorded. HTTPS uses the system's trust
                      store, or SSL_CERT_FILE / SSL_CERT_DIR; HTTPS_PROXY,
                      HTTP_PROXY and NO_PROXY are honoured as the app does.
  --replay DIR        answer from the recordings in DIR, checking signatures,
                      skew and --allow as always. A request matches a
                      recording with the same method, path and body; the
                      N-th identical request gets the N-th recording, and the
                      last one repeats. Anything else answers 404 naming the
                      request and the closest recordings, unless --upstream
                      is given too: then it is forwarded and recorded in DIR.

Exit status: 0 after SIGINT or SIGTERM (or --help, --print-catalog), 1 when
it cannot start (catalog, recordings, certificate, address in use), 2 for a
usage error (a --catalog or --allow-file past 16 MiB among them).
)";

int UsageError(const std::string& message) {
  std::cerr << "wayfern-devbroker: " << message << "\n\n" << kUsage;
  return 2;
}

int StartError(const std::string& message) {
  Log("wayfern-devbroker: " + message);
  return 1;
}

struct ListenAddr {
  std::string host;  // an IP literal
  int port = 0;
  std::string url_host;  // the host as written in a URL: [::1] for IPv6
};

Result<ListenAddr> ParseListen(const std::string& text) {
  ListenAddr addr;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error::New("--listen wants HOST:PORT, as in 127.0.0.1:0");
  addr.host = text.substr(0, colon);
  addr.url_host = addr.host;
  if (addr.host.size() > 2 && addr.host.front() == '[' && addr.host.back() == ']') {
    addr.host = addr.host.substr(1, addr.host.size() - 2);
  }
  unsigned char buf[16];
  bool loopback = false;
  if (inet_pton(AF_INET, addr.host.c_str(), buf) == 1) {
    loopback = buf[0] == 127;
  } else if (inet_pton(AF_INET6, addr.host.c_str(), buf) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    loopback = std::equal(buf, buf + 16, kLoopback6);
    addr.url_host = "[" + addr.host + "]";
  }
  if (!loopback) return Error::New("--listen takes a loopback address (127.0.0.1, [::1]), not " + addr.host);
  std::string port = text.substr(colon + 1);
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
    if (!IsCallerValue(line)) {
      return Error::New("--allow-file " + path + " line " + std::to_string(line_no) + ": not a caller value");
    }
    allowed->emplace(line);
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

// Stops the server on the first SIGINT or SIGTERM. Both must already be
// blocked in every thread. A signal that comes while the server is still
// starting is acted on once it runs: stop() is repeated until `stopped`,
// which the main thread sets when the server has returned.
std::atomic<bool> g_signalled{false}, g_stopped{false};

std::thread WatchSignals(httplib::Server* server) {
  return std::thread([server] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    g_signalled = true;
    while (!g_stopped) {
      server->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

// The answers of a busy broker it was asked to play, for the start-up line.
std::string BusyModes(const Options& o, int64_t unavailable_for) {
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
  Result<tools::ParsedArgs> parsed = tools::ParseArgs(args, {{"help", false},
                                                             {"listen", true},
                                                             {"prefix", true},
                                                             {"max-skew", true},
                                                             {"allow", true},
                                                             {"allow-file", true},
                                                             {"catalog", true},
                                                             {"print-catalog", false},
                                                             {"new-per-minute", true},
                                                             {"unavailable-every", true},
                                                             {"retry-after", true},
                                                             {"unavailable-for", true},
                                                             {"tls-cert", true},
                                                             {"tls-key", true},
                                                             {"record", true},
                                                             {"replay", true},
                                                             {"upstream", true}});
  if (!parsed.ok()) return UsageError(parsed.error().message());
  const tools::ParsedArgs& a = *parsed;
  if (a.Has("help")) {
    std::cout << kUsage;
    return 0;
  }
  if (a.Has("print-catalog")) {
    std::cout << BuiltinCatalogText();
    return 0;
  }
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

  for (const std::string& caller : a.All("allow")) {
    if (!IsCallerValue(caller)) return UsageError("--allow " + Quote(caller) + " is not a caller value");
    options.allowed.insert(caller);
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
  if (replay) {
    Result<std::unique_ptr<Recordings>> loaded = Recordings::Load(dir);
    if (!loaded.ok()) return StartError("recordings " + loaded.error().message());
    recordings = std::move(*loaded);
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
  if (!bound) return StartError("cannot listen on " + a.Last("listen", "127.0.0.1:0"));
  backlog.Widen();
  std::string base =
      (cert.empty() ? "http://" : "https://") + listen->url_host + ":" + std::to_string(listen->port);
  std::cout << "listening on " << base << std::endl;
  std::string serving = std::to_string(sites) + " sites from the " + catalog_name;
  if (replay) {
    serving = "replaying " + std::to_string(recordings->size()) + " recordings from " + dir;
    if (upstream) serving += ", recording there what " + upstream->origin() + " answers to the others";
  }
  if (record) {
    Log("wayfern-devbroker: recording into " + dir + " what " + upstream->origin() + " answers; base URL " +
        base + " followed by the upstream's path");
  } else {
    Log("wayfern-devbroker: " + serving + "; base URL " + base +
        (replay ? std::string(" followed by the recorded path") : options.prefix) + "; callers: " +
        (options.allowed.empty() ? std::string("any") : std::to_string(options.allowed.size()) + " allowed") +
        "; max skew " + std::to_string(options.max_skew_seconds) + "s" + BusyModes(options, unavailable_for));
  }

  std::thread watcher = WatchSignals(server.get());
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

int main(int argc, char** argv) {
  return wayfern::devbroker::Main(std::vector<std::string>(argv, argv + argc));
}
