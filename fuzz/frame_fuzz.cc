// ReadFrame and Serve on arbitrary byte streams, as a peer could send them.
//
// Input: byte 0 is the write budget (below 0x80: the number of write calls
// that succeed before every later one fails; otherwise unlimited); byte 1
// shapes reads (low 7 bits: the most bytes one Read returns, 0 for no limit;
// high bit: the stream ends in a read error rather than end of stream); the
// rest is what the peer sends.
//
// Checked: every frame read encodes and decodes back to the same envelope;
// Serve returns, and what it wrote is, in order, the well-formed answers to
// the requests it read, each a valid, compact frame body; Serve's result
// matches why it stopped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "fuzz_util.h"
#include "ipc/frame.h"
#include "ipc/server.h"
#include "ipc/stream.h"
#include "json/json.h"

namespace wayfern::ipc {
namespace {

constexpr size_t kUnlimited = SIZE_MAX;

class MemStream : public Stream {
 public:
  MemStream(std::string_view in, size_t chunk, bool fail_at_end, size_t write_budget)
      : in_(in), chunk_(chunk), fail_at_end_(fail_at_end), writes_left_(write_budget) {}

  Result<size_t> Read(char* buf, size_t n) override {
    FUZZ_CHECK(n > 0);
    if (in_.empty()) {
      if (fail_at_end_) return wayfern::Error::New("read: connection reset");
      return size_t{0};
    }
    n = std::min({n, chunk_, in_.size()});
    memcpy(buf, in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }

  wayfern::Error Write(const char* buf, size_t n) override {
    if (writes_left_ == 0) {
      budget_hit_ = true;
      return wayfern::Error::New("write: broken pipe");
    }
    if (writes_left_ != kUnlimited) --writes_left_;
    writes_.emplace_back(buf, n);
    return wayfern::Error();
  }

  bool Consumed() const { return in_.empty(); }
  bool budget_hit() const { return budget_hit_; }
  const std::vector<std::string>& writes() const { return writes_; }

 private:
  std::string_view in_;
  size_t chunk_;
  bool fail_at_end_;
  size_t writes_left_;
  bool budget_hit_ = false;
  std::vector<std::string> writes_;
};

std::string Compact(std::string_view raw) {
  std::string out;
  FUZZ_CHECK(json::AppendCompact(out, raw).ok());
  return out;
}

Dispatcher MakeDispatcher() {
  Dispatcher d;
  d.Register("echo",
             [](const ContextPtr&, const Envelope& req) -> Result<std::string> { return req.Payload; });
  // The error text carries peer bytes, which the answer must escape.
  d.Register("fail", [](const ContextPtr&, const Envelope& req) -> Result<std::string> {
    return wayfern::Error::Wrap("fail: ", wayfern::Error::New(req.ReqID + req.Payload));
  });
  d.Register("cancel", [](const ContextPtr& ctx, const Envelope&) -> Result<std::string> {
    ctx->Cancel();
    return std::string("{}");
  });
  return d;
}

// A decoded envelope survives encoding and decoding unchanged, the payload
// compacted.
void CheckRoundTrip(const Envelope& env) {
  FUZZ_CHECK(fuzz::ValidUtf8(env.Type) && fuzz::ValidUtf8(env.ReqID) && fuzz::ValidUtf8(env.Method) &&
             fuzz::ValidUtf8(env.AppID) && fuzz::ValidUtf8(env.Error));
  if (!env.Payload.empty()) FUZZ_CHECK(json::Valid(env.Payload));
  Result<std::string> body = MarshalEnvelope(env, SIZE_MAX);
  FUZZ_CHECK(body.ok());
  FUZZ_CHECK(Compact(*body) == *body);
  Result<Envelope> back = UnmarshalEnvelope(*body);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->Type == env.Type && back->ReqID == env.ReqID && back->Method == env.Method &&
             back->AppID == env.AppID && back->ManifestVersion == env.ManifestVersion &&
             back->Error == env.Error);
  FUZZ_CHECK(back->Payload == (env.Payload.empty() ? "" : Compact(env.Payload)));
}

// An answer body as the daemon must be able to take it.
void CheckAnswer(std::string_view body) {
  FUZZ_CHECK(body.size() >= 1 && body.size() <= MaxFrameSize);
  FUZZ_CHECK(json::Valid(body));
  FUZZ_CHECK(Compact(body) == body);
  Result<Envelope> env = UnmarshalEnvelope(body);
  FUZZ_CHECK(env.ok());
  FUZZ_CHECK(env->Method.empty() && env->AppID.empty() && env->ManifestVersion == 0);
  if (env->Type == kTypeReply) {
    FUZZ_CHECK(env->Error.empty());
  } else {
    FUZZ_CHECK(env->Type == kTypeErr);
    FUZZ_CHECK(env->Payload.empty() && !env->Error.empty());
  }
}

// Encoding within the frame limit gives the same bytes as encoding without
// one whenever they fit, and ErrFrameTooLarge() otherwise.
void CheckBounded(const Answer& answer, const std::string& unbounded) {
  Result<std::string> framed = MarshalEnvelope(answer.env, MaxFrameSize, answer.state);
  if (unbounded.size() <= MaxFrameSize) {
    FUZZ_CHECK(framed.ok() && *framed == unbounded);
  } else {
    FUZZ_CHECK(!framed.ok() && framed.error().Is(ErrFrameTooLarge()));
  }
}

uint32_t HeaderValue(std::string_view h) {
  FUZZ_CHECK(h.size() == kFrameHeaderSize);
  return DecodeFrameHeader(h.data());
}

}  // namespace
}  // namespace wayfern::ipc

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wayfern;
  using namespace wayfern::ipc;
  if (size < 2) return -1;
  const size_t write_budget = data[0] < 0x80 ? data[0] : kUnlimited;
  const size_t chunk = (data[1] & 0x7f) == 0 ? kUnlimited : (data[1] & 0x7f);
  const bool fail_at_end = (data[1] & 0x80) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Dispatcher d = MakeDispatcher();

  // The peer's bytes as one frame body: the one-pass split decodes it as the
  // plain way does, and splits an object payload into its members unless
  // there are many.
  {
    Result<Envelope> plain = UnmarshalEnvelope(in);
    PayloadState state;
    Result<Envelope> split = SplitEnvelope(std::string(in), state);
    FUZZ_CHECK(plain.ok() == split.ok());
    if (!plain.ok()) {
      FUZZ_CHECK(plain.error().message() == split.error().message());
    } else {
      FUZZ_CHECK(plain->Type == split->Type && plain->ReqID == split->ReqID && plain->Method == split->Method &&
                 plain->AppID == split->AppID && plain->ManifestVersion == split->ManifestVersion &&
                 plain->Payload == split->Payload && plain->Error == split->Error);
      const bool object = !plain->Payload.empty() && json::KindOf(plain->Payload) == json::Kind::kObject;
      // A payload of many small members is left unsplit, as the plain way leaves it.
      FUZZ_CHECK(object || !state.split);
      if (state.split) {
        auto members = json::Members(plain->Payload);
        FUZZ_CHECK(members.ok());
        const json::Split& got = *state.split;
        FUZZ_CHECK(members->size() == got.members.size());
        for (size_t i = 0; i < got.members.size(); ++i) {
          const json::Split::Member& m = got.members[i];
          FUZZ_CHECK(m.parent == json::Split::kTop);
          FUZZ_CHECK((*members)[i].key == json::Split::KeyOf(split->Payload, m));
          FUZZ_CHECK((*members)[i].value == json::Split::ValueOf(split->Payload, m));
          FUZZ_CHECK(Compact((*members)[i].value) == got.CompactOf(m));
        }
      }
    }
  }

  // The frames as ReadFrame gives them, and the answers Serve owes, in order,
  // up to and including the first request that cancels.
  std::vector<std::string> owed;
  Error read_err;
  {
    MemStream s(in, chunk, fail_at_end, kUnlimited);
    ContextPtr ctx = Context::WithCancel(Context::Background());
    for (;;) {
      Result<Envelope> env = ReadFrame(s);
      if (!env.ok()) {
        read_err = env.error();
        break;
      }
      CheckRoundTrip(*env);
      if (env->Type != kTypeReq || ctx->Done()) continue;
      const Answer answer = dispatchOne(ctx, d, *env);
      Result<std::string> body = MarshalEnvelope(answer.env, SIZE_MAX, answer.state);
      FUZZ_CHECK(body.ok());
      CheckBounded(answer, *body);
      owed.push_back(std::move(body).value());
    }
    FUZZ_CHECK(!read_err.ok());
    if (read_err.Is(ErrEOF())) FUZZ_CHECK(s.Consumed());
  }

  MemStream s(in, chunk, fail_at_end, write_budget);
  ContextPtr ctx = Context::WithCancel(Context::Background());
  Error err = Serve(ctx, s, d);

  // What was written: whole frames, each an owed answer in order, then at
  // most one header whose body write failed.
  const auto& w = s.writes();
  size_t answered = 0;
  for (size_t i = 0; i < w.size(); i += 2) {
    FUZZ_CHECK(answered < owed.size());
    const std::string& want = owed[answered];
    FUZZ_CHECK(HeaderValue(w[i]) == want.size());
    if (i + 1 == w.size()) {
      FUZZ_CHECK(s.budget_hit());
      break;
    }
    FUZZ_CHECK(w[i + 1] == want);
    CheckAnswer(w[i + 1]);
    ++answered;
  }

  if (err.ok()) {
    // Only a clean end of stream, with every answer out.
    FUZZ_CHECK(read_err.Is(ErrEOF()) && !s.budget_hit() && !ctx->Done());
    FUZZ_CHECK(answered == owed.size());
  } else if (err.Is(ErrCanceled())) {
    FUZZ_CHECK(err.message() == ErrCanceled().message());
    FUZZ_CHECK(answered == owed.size());
  } else if (err.message().starts_with("ipc serve: write: ")) {
    FUZZ_CHECK(answered < owed.size());
    FUZZ_CHECK(s.budget_hit() == !err.Is(ErrFrameTooLarge()));
    if (err.Is(ErrFrameTooLarge())) FUZZ_CHECK(owed[answered].size() > MaxFrameSize);
  } else {
    FUZZ_CHECK(err.message() == "ipc serve: read: " + read_err.message());
    FUZZ_CHECK(answered == owed.size() && !s.budget_hit());
  }
  return 0;
}
