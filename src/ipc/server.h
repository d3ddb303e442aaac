// The method table and the per-connection request loop.
#ifndef WAYFERN_IPC_SERVER_H_
#define WAYFERN_IPC_SERVER_H_

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ipc/frame.h"
#include "ipc/stream.h"

namespace wayfern::ipc {

// A method implementation: the reply payload (empty, or exactly one JSON
// value) or an error. Called concurrently from many connections.
using Handler = std::function<Result<std::string>(const ContextPtr& ctx, const Envelope& req)>;

// "method not found"; its text begins the answer to an unregistered method.
const wayfern::Error& ErrMethodNotFound();

// The table from method name (exact, case-sensitive) to Handler. Filled at
// start-up, then only read, from any number of threads, without a lock.
class Dispatcher {
 public:
  // Stores `h` under `method`, replacing an earlier Handler of that name.
  void Register(std::string method, Handler h) { handlers_[std::move(method)] = std::move(h); }
  // The Handler for `method`, or null.
  const Handler* Find(const std::string& method) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

Dispatcher NewDispatcher();

// Serves one connection: reads a request, runs it, writes its answer, and
// only then reads the next. Returns no error at a clean end of stream, the
// context's error (unwrapped) when `ctx` is found done between frames, and a
// wrapped error for any other read, decode, size or write failure. Never
// closes `conn`.
wayfern::Error Serve(const ContextPtr& ctx, Stream& conn, const Dispatcher& d);

// The answer to one request: a "reply" with the Handler's payload, or an
// "err" with the error's text. Only ReqID is copied from the request.
Envelope dispatchOne(const ContextPtr& ctx, const Dispatcher& d, const Envelope& req);

}  // namespace wayfern::ipc

#endif  // WAYFERN_IPC_SERVER_H_
