// The signal hook: from the moment it is installed, the first SIGINT or
// SIGTERM cancels a context and later ones are absorbed. Before that, both
// keep their default effect.
#ifndef WAYFERN_APP_SIGNALS_H_
#define WAYFERN_APP_SIGNALS_H_

#include "base/context.h"

namespace wayfern::app {

// Makes a write to a vanished peer an error (EPIPE) instead of the end of the
// process. Call first thing in main, before any thread starts.
void IgnoreBrokenPipe();

struct SignalContext {
  ContextPtr ctx;  // cancelled by the first SIGINT or SIGTERM
  // Cancels ctx. Both signals stay blocked and absorbed until the process
  // exits, so a late one cannot turn a clean shutdown into a killed process.
  void Stop() const { ctx->Cancel(); }
};

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and starts the thread that waits for them. Threads started
// earlier must already have them blocked.
SignalContext InstallSignalHook();

}  // namespace wayfern::app

#endif  // WAYFERN_APP_SIGNALS_H_
