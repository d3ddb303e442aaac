#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace wayfern::app {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

SignalContext InstallSignalHook() {
  sigset_t blocked = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  SignalContext hook{Context::WithCancel(Context::Background())};
  // The first signal cancels; the thread then keeps taking signals so that
  // later ones are absorbed. It runs until the process exits.
  std::thread([ctx = hook.ctx] {
    sigset_t set = TerminationSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) ctx->Cancel();
    }
  }).detach();
  return hook;
}

}  // namespace wayfern::app
