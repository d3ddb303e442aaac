// wayfern-app: the app process the daemon launches. It answers framed JSON
// requests on a Unix socket and forwards the cloud methods, signed, to the
// broker.
#include <malloc.h>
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

// A request or answer of a few hundred KiB passes through a handful of
// buffers. Left to its defaults, glibc gives each block past 128 KiB a
// mapping of its own until frees teach it better (and starts again in each
// thread's arena), and hands a heap top past 128 KiB back to the kernel:
// every such buffer is then faulted in page by page on every call, which
// costs more than the copying itself. Blocks up to 4 MiB (a frame is at
// most 1 MiB) now come from the heap, and up to kTrimThreshold of free heap
// top stays to be reused while calls keep coming: more than a call of a
// 900 KiB ask answered with 900 KiB leaves free.
// Larger blocks (an answer of many MiB that the cap still allows) keep
// mappings of their own and go back at once.
constexpr int kTrimThreshold = 8 << 20;

// Threads allocate from two heaps, the main one and one more. With one heap
// every malloc and free of concurrent calls waits on its lock, and a second
// heap takes back nearly half of what that costs (BENCHMARKS.md, "Memory").
// With a heap per thread, a burst's memory would stay for good: malloc_trim
// hands back the free top of the main heap only, and every other heap keeps
// a free top below the trim threshold until a later free in it passes that.
// With two, what a burst can leave behind is the second heap's free top,
// less than kTrimThreshold.
constexpr int kHeaps = 2;

void KeepLargeBuffers() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, kHeaps);
}

// The free heap a process that has gone idle after a burst may keep.
constexpr size_t kIdleFreeHeap = 8 << 20;

// Runs when the last call in flight ends, `most` the most calls that were in
// flight at once since it last ran. Once a burst of overlapping calls has
// left more free heap than kIdleFreeHeap, it goes back to the kernel, without
// a timer that would wake an idle process. A lone caller's calls each end
// with no other in flight, and keep their buffers: handing back what a large
// call left would cost the next one a page fault for every page of it. A
// steady stream of overlapping calls never gets here.
void ReturnFreeMemory(int most) {
  if (most > 1 && mallinfo2().fordblks > kIdleFreeHeap) malloc_trim(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wayfern;
  KeepLargeBuffers();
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
  auto* calls = new ipc::CallsInFlight(ReturnFreeMemory);
  if (Error err = app::serve(hook.ctx, flags.socket, *d, *calls)) Fail("serve: " + err.message());

  // A clean shutdown.
  hook.Stop();
  ExitNow(0);
}
