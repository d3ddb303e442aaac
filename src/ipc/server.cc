/*
 * Answers the requests of one connection strictly in turn: Serve reads a frame, dispatchOne finds
 * and runs its Handler, and the answer is written before the next read. A Handler's error becomes
 * an "err" answer and the loop goes on, while a failed read or write ends it.
 */
#include "ipc/server.h"

#include <new>

namespace wayfern::ipc {

const Error& ErrMethodNotFound() {
  static const Error* const kErr = new Error(Error::New("method not found"));
  return *kErr;
}

const Handler* Dispatcher::Find(const std::string& method) const {
  auto it = handlers_.find(method);
  // Points into the map's own node, so registering other methods leaves it valid.
  return it == handlers_.end() ? nullptr : &it->second;
}

Dispatcher NewDispatcher() { return Dispatcher(); }

namespace {

// One request's shortage of memory fails that request, not the process.
Result<Payload> CallHandler(const Handler& h, const ContextPtr& ctx, const Envelope& req) {
  try {
    return h(ctx, req);
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory();
  }
}

// Reading or encoding a frame may find memory short too: that ends this
// connection only.
Result<Envelope> ReadRequest(Stream& conn) {
  try {
    return ReadFrame(conn);
  } catch (const std::bad_alloc&) {
    // The stream may stand in the middle of a frame here, so reading on could take body bytes for
    // a header.
    return ErrOutOfMemory();
  }
}

Error WriteAnswer(const ContextPtr& ctx, Stream& conn, const Dispatcher& d, const Envelope& req) {
  try {
    // dispatchOne runs inside this try too: memory short while the answer is built, outside the
    // Handler, ends up here.
    return WriteFrame(conn, dispatchOne(ctx, d, req));
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory();
  }
}

}  // namespace

Envelope dispatchOne(const ContextPtr& ctx, const Dispatcher& d, const Envelope& req) {
  Envelope answer;
  answer.ReqID = req.ReqID;
  const Handler* h = d.Find(req.Method);
  if (h == nullptr) {
    answer.Type = kTypeErr;
    // For a request naming "x" the text is "method not found: x".
    answer.Error = ErrMethodNotFound().message() + ": " + req.Method;
    return answer;
  }
  Result<Payload> result = CallHandler(*h, ctx, req);
  if (!result.ok()) {
    answer.Type = kTypeErr;
    answer.Error = result.error().message();
    return answer;
  }
  answer.Type = kTypeReply;
  answer.Payload = std::move(result->text);
  answer.PayloadCompact = result->compact;
  answer.PayloadTooLarge = result->too_large;
  return answer;
}

Error Serve(const ContextPtr& ctx, Stream& conn, const Dispatcher& d) {
  for (;;) {
    if (Error err = ctx->Err()) return err;
    Result<Envelope> req = ReadRequest(conn);
    if (!req.ok()) {
      // Only an end before a frame's first byte is clean; one inside a frame is a different error
      // and gets wrapped.
      if (req.error().Is(ErrEOF())) return Error();
      return Error::Wrap("ipc serve: read: ", req.error());
    }
    // Frames of other types are dropped without an answer.
    if (req->Type != kTypeReq) continue;
    if (Error err = WriteAnswer(ctx, conn, d, *req)) {
      return Error::Wrap("ipc serve: write: ", err);
    }
  }
}

}  // namespace wayfern::ipc
