#include "ipc/connection.h"

#include <new>

namespace wayfern::ipc {

const Error& ErrMethodNotFound() {
  static const Error* const kErr = new Error(Error::New("method not found"));
  return *kErr;
}

const Handler* Dispatcher::Find(const std::string& method) const {
  auto it = handlers_.find(method);
  return it == handlers_.end() ? nullptr : &it->second;
}

Dispatcher NewDispatcher() { return Dispatcher(); }

namespace {

// One request's shortage of memory fails that request, not the process.
Result<Payload> CallHandler(const Handler& h, const ContextPtr& ctx, const Envelope& req,
                            const PayloadState& state) {
  try {
    return h(ctx, req, state);
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory();
  }
}

// Reading or encoding a frame may find memory short too: that ends this
// connection only.
Result<Envelope> ReadRequest(Stream& conn, PayloadState& state) {
  try {
    return ReadFrame(conn, &state);
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory();
  }
}

Error WriteAnswer(const ContextPtr& ctx, Stream& conn, const Dispatcher& d, const Envelope& req,
                  const PayloadState& state) {
  try {
    const Answer answer = dispatchOne(ctx, d, req, state);
    return WriteFrame(conn, answer.env, answer.state);
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory();
  }
}

}  // namespace

Answer dispatchOne(const ContextPtr& ctx, const Dispatcher& d, const Envelope& req,
                   const PayloadState& state) {
  Answer answer;
  answer.env.ReqID = req.ReqID;
  const Handler* h = d.Find(req.Method);
  if (h == nullptr) {
    answer.env.Type = kTypeErr;
    answer.env.Error = ErrMethodNotFound().message() + ": " + req.Method;
    return answer;
  }
  Result<Payload> result = CallHandler(*h, ctx, req, state);
  if (!result.ok()) {
    answer.env.Type = kTypeErr;
    answer.env.Error = result.error().message();
    return answer;
  }
  answer.env.Type = kTypeReply;
  answer.env.Payload = std::move(result->text);
  answer.state.compact = result->compact;
  answer.state.too_large = result->too_large;
  return answer;
}

Error Serve(const ContextPtr& ctx, Stream& conn, const Dispatcher& d) {
  for (;;) {
    if (Error err = ctx->Err()) return err;
    PayloadState state;
    Result<Envelope> req = ReadRequest(conn, state);
    if (!req.ok()) {
      if (req.error().Is(ErrEOF())) return Error();
      if (req.error().Is(ErrIdle())) return ErrIdle();
      return Error::Wrap("ipc serve: read: ", req.error());
    }
    if (req->Type != kTypeReq) continue;
    if (Error err = WriteAnswer(ctx, conn, d, *req, state)) {
      return Error::Wrap("ipc serve: write: ", err);
    }
  }
}

}  // namespace wayfern::ipc
