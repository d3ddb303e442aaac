// The method table and the per-connection request loop.
#ifndef WAYFERN_IPC_CONNECTION_H_
#define WAYFERN_IPC_CONNECTION_H_

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "ipc/frame.h"
#include "ipc/stream.h"

namespace wayfern::ipc {

// A Handler's reply payload: empty, or exactly one JSON value.
//
// A payload made from a plain string is checked and compacted when the answer
// is encoded, so a Handler may return any text, including what a peer sent;
// text that is not one JSON value fails the answer. A payload made with
// Compact() is written to the wire as it is, unread: use it only for bytes the
// app encoded itself in the form json::AppendCompact writes (no white space
// between tokens; <, >, &, U+2028 and U+2029 escaped in strings), so that the
// answer is the same to the byte either way.
struct Payload {
  Payload() = default;
  Payload(std::string text) : text(std::move(text)) {}  // NOLINT: implicit on purpose

  static Payload Compact(std::string text) {
    Payload p(std::move(text));
    p.compact = true;
    return p;
  }

  // An answer the Handler knows cannot fit in a frame, without having built
  // it: the connection ends as for any answer too large, nothing written.
  static Payload TooLarge() {
    Payload p;
    p.too_large = true;
    return p;
  }

  std::string text;
  bool compact = false;    // true only when made by Compact()
  bool too_large = false;  // true only when made by TooLarge()
};

// A method implementation: the reply payload or an error, given the request
// and, beside it, its payload's state (the split ReadFrame made of a large
// frame's payload, if any). A Handler written to return
// Result<std::string> converts to this type, and its payload is checked.
// Called concurrently from many connections.
using Handler =
    std::function<Result<Payload>(const ContextPtr& ctx, const Envelope& req, const PayloadState& state)>;

// "method not found"; its text begins the answer to an unregistered method.
const Error& ErrMethodNotFound();

// The table from method name (exact, case-sensitive) to Handler. Filled at
// start-up, then only read, from any number of threads, without a lock.
class Dispatcher {
 public:
  // Stores `h` under `method`, replacing an earlier Handler of that name.
  void Register(std::string method, Handler h) { handlers_[std::move(method)] = std::move(h); }
  // The same for a Handler that has no use for the payload's state, and
  // takes only the context and the request.
  template <typename F>
  requires std::is_invocable_v<const F&, const ContextPtr&, const Envelope&>
  void Register(std::string method, F f) {
    Register(std::move(method),
             Handler([f = std::move(f)](const ContextPtr& ctx, const Envelope& req,
                                        const PayloadState&) -> Result<Payload> { return f(ctx, req); }));
  }
  // The Handler for `method`, or null.
  const Handler* Find(const std::string& method) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

Dispatcher NewDispatcher();

// Serves one connection: reads a request, runs it, writes its answer, and
// only then reads the next. Returns no error at a clean end of stream, the
// context's error (unwrapped) when `ctx` is found done between frames,
// ErrIdle() (unwrapped) when `conn` has an idle time and no byte of a next
// frame came within it (serving may go on with another Serve), and a
// wrapped error for any other read, decode, size or write failure, running
// out of memory among them. Never closes `conn`.
Error Serve(const ContextPtr& ctx, Stream& conn, const Dispatcher& d);

// An answer as dispatchOne gives it and WriteFrame takes it: the envelope,
// and beside it its payload's state (the Handler's Payload marks).
struct Answer {
  Envelope env;
  PayloadState state;
};

// The answer to one request: a "reply" with the Handler's payload (and its
// compact and too_large marks), or an "err" with the error's text; a Handler
// that runs out of memory is answered "out of memory". Only ReqID is copied
// from the request; `state` is the request's, handed to the Handler.
Answer dispatchOne(const ContextPtr& ctx, const Dispatcher& d, const Envelope& req,
                   const PayloadState& state = {});

}  // namespace wayfern::ipc

#endif  // WAYFERN_IPC_CONNECTION_H_
