// The socket server: listens on the daemon's Unix socket and serves each
// accepted connection until the context is cancelled: on a thread while
// frames come, parked on a poller without one while it is idle.
#ifndef WAYFERN_APP_LISTENER_H_
#define WAYFERN_APP_LISTENER_H_

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ipc/connection.h"

namespace wayfern::app {

// Removes a socket or an empty directory left at `socketPath` (anything else
// stays, and listening fails on it), listens there with a socket only its
// owner may use (mode 600), and accepts until `ctx` is cancelled, which ends a
// pending accept at once. Running short of descriptors or memory pauses
// accepting (logged at most once a second) instead of ending it. Returns no
// error after a cancellation, "listen %s: %w" when it cannot listen, and
// "accept: %w" when accepting fails otherwise while `ctx` is live. Every
// return after a successful listen removes the socket file, if it is still
// the one this call bound. Connection threads are not awaited: `ctx` and `d`
// must outlive them (they live until the process exits).
Error serve(const ContextPtr& ctx, const std::string& socketPath, const ipc::Dispatcher& d);

}  // namespace wayfern::app

#endif  // WAYFERN_APP_LISTENER_H_
