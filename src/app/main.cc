// wayfern-app: the app process the daemon launches. It answers framed JSON
// requests on a Unix socket and forwards the cloud methods, signed, to the
// broker.
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/config.h"
#include "app/flags.h"
#include "app/routes.h"
#include "app/serve.h"
#include "app/signals.h"
#include "backend/client.h"
#include "backend/signer.h"
#include "base/log.h"
#include "ipc/server.h"

namespace {

// Ends the process at once. Connection threads, the broker client's thread
// and the signal thread may still be running: leaving without running any
// destructor guarantees nothing they use is destroyed under them.
[[noreturn]] void exitNow(int status) { _exit(status); }

[[noreturn]] void fail(const std::string& message) {
  wayfern::Log("wayfern-app: " + message);
  exitNow(1);
}

// Every connection holds a descriptor: lift the soft limit on open files to
// the hard limit, as a server that takes any number of connections should.
void raiseOpenFileLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wayfern;
  app::ignoreBrokenPipe();

  // 1. The command line.
  app::ParseResult parsed = app::parseFlags(std::vector<std::string>(argv, argv + argc));
  if (parsed.exit_status) {
    if (!parsed.output.empty()) (void)!write(2, parsed.output.data(), parsed.output.size());
    exitNow(*parsed.exit_status);
  }
  const app::Flags& flags = parsed.flags;

  // 2. The socket is required; nothing has been read or created yet.
  if (flags.socket.empty()) fail("--socket is required (the orvel daemon supplies it)");

  // 3. The broker base URL.
  const app::appConfig cfg = app::resolveConfig(flags.manifestPath);

  // 4. The Signer, creating the identity on the first start.
  Result<backend::Signer> signer = backend::NewSigner(flags.identity);
  if (!signer.ok()) fail(signer.error().message());

  // 5. The broker Client.
  backend::Config clientConfig;
  clientConfig.BaseURL = cfg.BackendURL;
  clientConfig.Sign = *signer;
  // Nothing longer than a frame can reach the daemon.
  clientConfig.MaxAnswerSize = ipc::MaxFrameSize;
  Result<std::shared_ptr<const backend::Client>> client = backend::New(std::move(clientConfig));
  if (!client.ok()) fail("backend config: " + client.error().message());

  // 6-8. The method table. It lives until the process exits, as connection
  // threads read it until then.
  auto* d = new ipc::Dispatcher(ipc::NewDispatcher());
  const std::string version = app::readAppVersion(flags.manifestPath);
  app::registerHandlers(*d, *client, version, cfg.BackendURL);

  // 9. From here on, SIGINT and SIGTERM cancel the context instead of ending
  // the process.
  const app::SignalContext hook = app::installSignalHook();

  // 10. Serve until a signal.
  raiseOpenFileLimit();
  if (Error err = app::serve(hook.ctx, flags.socket, *d)) fail("serve: " + err.message());

  // 11. A clean shutdown.
  hook.stop();
  exitNow(0);
}
