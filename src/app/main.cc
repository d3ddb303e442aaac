// wayfern-app: the app process the daemon launches. It answers framed JSON
// requests on a Unix socket and forwards the cloud methods, signed, to the
// broker.
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/config.h"
#include "app/events.h"
#include "app/flags.h"
#include "app/routes.h"
#include "app/serve.h"
#include "app/signals.h"
#include "backend/client.h"
#include "backend/signer.h"
#include "ipc/server.h"

// The allocator. jemalloc keeps a thread's freed blocks for its next
// allocations and hands pages that stay unused back to the kernel on its own:
// a large buffer of one call is there for the next without a page fault, and a
// burst's memory goes back once it has lain unused for dirty_decay_ms, whatever
// the peers do. The background thread does that handing back, and sleeps for
// good once nothing is left to hand back, so an idle process is never woken.
// (A sanitizer build keeps the sanitizer's allocator.)
#ifdef WAYFERN_JEMALLOC
extern "C" {
extern const char* const malloc_conf;
const char* const malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace {

// Ends the process at once. Connection threads, the broker client's thread
// and the signal thread may still be running: leaving without running any
// destructor guarantees nothing they use is destroyed under them.
[[noreturn]] void ExitNow(int status) { _exit(status); }

[[noreturn]] void Fail(const std::string& message) {
  wayfern::app::kFailed.Log(message);
  ExitNow(1);
}

// Every connection holds a descriptor: lift the soft limit on open files to
// the hard limit, as a server that takes any number of connections should.
void RaiseOpenFileLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wayfern;
  app::IgnoreBrokenPipe();

  // The command line.
  app::ParseResult parsed = app::ParseFlags(std::vector<std::string>(argv, argv + argc));
  if (parsed.exit_status) {
    if (!parsed.output.empty()) (void)!write(2, parsed.output.data(), parsed.output.size());
    ExitNow(*parsed.exit_status);
  }
  const app::Flags& flags = parsed.flags;

  // Checked first: a start without a socket fails before any file is read or
  // created, the identity file among them.
  if (flags.socket.empty()) Fail("--socket is required (the orvel daemon supplies it)");

  // The broker base URL.
  const app::appConfig cfg = app::resolveConfig(flags.manifestPath);

  // The Signer, creating the identity on the first start.
  Result<backend::Signer> signer = backend::NewSigner(flags.identity);
  if (!signer.ok()) Fail(signer.error().message());

  // The broker Client.
  backend::Config client_config;
  client_config.BaseURL = cfg.BackendURL;
  client_config.Sign = *signer;
  // Nothing longer than a frame can reach the daemon.
  client_config.MaxAnswerSize = ipc::MaxFrameSize;
  Result<std::shared_ptr<const backend::Client>> client = backend::New(std::move(client_config));
  if (!client.ok()) Fail("backend config: " + client.error().message());

  // The method table. It lives until the process exits, as connection
  // threads read it until then.
  auto* d = new ipc::Dispatcher(ipc::NewDispatcher());
  const std::string version = app::readAppVersion(flags.manifestPath);
  app::registerHandlers(*d, *client, version, cfg.BackendURL);

  // Until here SIGINT and SIGTERM end the process at once, as nothing needs
  // cleaning up yet. From here on they cancel the context instead, so that
  // serve removes its socket file on the way out.
  const app::SignalContext hook = app::InstallSignalHook();

  // Serve until a signal.
  RaiseOpenFileLimit();
  if (Error err = app::serve(hook.ctx, flags.socket, *d)) Fail("serve: " + err.message());

  // A clean shutdown.
  hook.Stop();
  ExitNow(0);
}
