#include "ipc/frame.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "json/json.h"

namespace wayfern::ipc {
const Error& ErrFrameTooLarge() {
  static const Error* const kErr = new Error(Error::New("ipc: frame exceeds max size"));
  return *kErr;
}

namespace {

// A payload at least this long is written from where it lies; a shorter one
// costs less to copy than a gathering write costs over a plain one.
constexpr size_t kSpliceMin = 64 * 1024;

// Encodes `env` into `out`. With `payload_at`, a payload marked compact of
// at least kSpliceMin bytes is left out of `out` and *payload_at says where
// it belongs, so that it is written from where it is instead of being
// copied; the size limit still counts it.
Error EncodeEnvelope(const Envelope& env, const PayloadState& state, size_t max_size, std::string& out,
                     size_t* payload_at) {
  // An answer of many escapes grows up to sixfold in encoding: each string is
  // written only while the body stays within the limit, so memory follows the
  // frame limit, not what a peer or the broker sent.
  if (state.too_large) return ErrFrameTooLarge();
  const bool splice = payload_at != nullptr && state.compact && env.Payload.size() >= kSpliceMin;
  // Sized once for an answer with nothing to escape, so that a large payload
  // is copied once (if at all), not again at every doubling.
  out.reserve(std::min(max_size, 64 + env.Type.size() + env.ReqID.size() + env.Method.size() + env.AppID.size() +
                                     (splice ? 0 : env.Payload.size()) + env.Error.size()));
  out = "{\"type\":";
  bool fits = json::AppendString(out, env.Type, max_size);
  out += ",\"req_id\":";
  fits = fits && json::AppendString(out, env.ReqID, max_size);
  if (fits && !env.Method.empty()) {
    out += ",\"method\":";
    fits = json::AppendString(out, env.Method, max_size);
  }
  if (fits && !env.AppID.empty()) {
    out += ",\"app_id\":";
    fits = json::AppendString(out, env.AppID, max_size);
  }
  if (fits && env.ManifestVersion != 0) {
    out += ",\"manifest_version\":";
    out += std::to_string(env.ManifestVersion);
  }
  if (fits && !env.Payload.empty()) {
    out += ",\"payload\":";
    if (state.compact) {
      fits = out.size() + env.Payload.size() <= max_size;
      if (fits && splice) {
        *payload_at = out.size();
        // What follows is limited to what the payload leaves.
        max_size -= env.Payload.size();
      } else if (fits) {
        out += env.Payload;
      }
    } else if (Error err = json::AppendCompact(out, env.Payload, max_size)) {
      if (!err.Is(json::ErrTooLarge())) return Error::Wrap("payload: ", err);
      fits = false;
    }
  }
  if (fits && !env.Error.empty()) {
    out += ",\"error\":";
    fits = json::AppendString(out, env.Error, max_size);
  }
  out.push_back('}');
  if (!fits || out.size() > max_size) return ErrFrameTooLarge();
  return Error();
}

}  // namespace

Result<std::string> MarshalEnvelope(const Envelope& env, size_t max_size, const PayloadState& state) {
  std::string out;
  if (Error err = EncodeEnvelope(env, state, max_size, out, nullptr)) return err;
  return out;
}

namespace {

// The envelope's fields as DecodeRecord matches them.
std::array<json::Field, 7> EnvelopeFields(Envelope& env) {
  using T = json::Field::Type;
  return {{
      {"type", T::kString, &env.Type},
      {"req_id", T::kString, &env.ReqID},
      {"method", T::kString, &env.Method},
      {"app_id", T::kString, &env.AppID},
      {"manifest_version", T::kInt64, &env.ManifestVersion},
      {"payload", T::kRaw, &env.Payload},
      {"error", T::kString, &env.Error},
  }};
}

// A frame body at least this long is read by SplitEnvelope: there the
// payload is the bulk of the bytes, and a second pass over it would cost the
// most. Shorter frames, nearly all of them, take the plain way, which keeps
// no compact copy of the frame.
constexpr size_t kSplitMin = 64 * 1024;

// The split keeps each member's place, key and compact form: worth it where
// the members average at least kSplitBytesPerMember bytes, as a payload of a
// few long texts does, and cheap either way for a few dozen members.
constexpr size_t kSplitBytesPerMember = 256;
constexpr size_t kSplitMembersAnyway = 64;

}  // namespace

Result<Envelope> UnmarshalEnvelope(std::string_view body) {
  Envelope env;
  if (Error err = json::DecodeRecord(body, EnvelopeFields(env))) return err;
  return env;
}

Result<Envelope> SplitEnvelope(std::string body, PayloadState& state) {
  state.split.reset();
  json::Split split;
  // Anything but an object (null, another kind, not JSON at all) takes the
  // plain way, which says why it is refused; so does a body of many small
  // members, where keeping each member's place and compact form costs more
  // than scanning the payload again saves.
  if (!json::SplitCompact(body, split, std::max(kSplitMembersAnyway, body.size() / kSplitBytesPerMember)) ||
      json::KindOf(split.compact) != json::Kind::kObject) {
    split = json::Split();
    return UnmarshalEnvelope(body);
  }
  Envelope env;
  const auto fields = EnvelopeFields(env);
  std::vector<json::Member> top;
  size_t payload = json::Split::kTop;  // the member that gives Payload: the last that matches it
  for (size_t i = 0; i < split.members.size(); ++i) {
    const json::Split::Member& m = split.members[i];
    if (m.parent != json::Split::kTop) continue;
    std::string key = json::Split::KeyOf(body, m);
    const json::Field* f = json::FieldFor(key, fields);
    if (f != nullptr && f->target == &env.Payload) {
      payload = i;  // taken from the body below, where no error can come of it
    } else {
      top.push_back({std::move(key), json::Split::ValueOf(body, m)});
    }
  }
  if (Error err = json::DecodeMembers(top, fields)) return err;
  if (payload == json::Split::kTop) return env;

  const size_t begin = split.members[payload].value;
  const size_t end = split.members[payload].value_end;
  if (json::KindOf(std::string_view(body).substr(begin, end - begin)) == json::Kind::kObject) {
    // The payload's own members, raised to the top and counted from its
    // start; their compact forms stay where they are in the frame's.
    json::Split& members = state.split.emplace();
    for (const json::Split::Member& m : split.members) {
      if (m.parent != payload) continue;
      members.members.push_back({json::Split::kTop, m.key - begin, m.key_end - begin, m.value - begin,
                                 m.value_end - begin, m.compact, m.compact_end});
    }
    members.compact = std::move(split.compact);
  }
  // The payload is the bulk of the body: the body is cut down to it, its
  // bytes moved to the front, instead of copied into memory of their own.
  body.resize(end);
  body.erase(0, begin);
  env.Payload = std::move(body);
  return env;
}

Error WriteFrame(Stream& w, const Envelope& env, const PayloadState& state) {
  std::string body;
  size_t payload_at = std::string::npos;
  if (Error err = EncodeEnvelope(env, state, MaxFrameSize, body, &payload_at)) {
    if (err.Is(ErrFrameTooLarge())) return ErrFrameTooLarge();
    return Error::Wrap("ipc: marshal envelope: ", err);
  }
  const bool spliced = payload_at != std::string::npos;
  const size_t size = body.size() + (spliced ? env.Payload.size() : 0);
  const auto header = EncodeFrameHeader(static_cast<uint32_t>(size));
  if (Error err = w.Write(header.data(), header.size())) {
    return Error::Wrap("ipc: write length: ", err);
  }
  // The body in one write; a large payload straight from the envelope.
  Error err;
  if (spliced) {
    const std::string_view b = body;
    const std::string_view parts[] = {b.substr(0, payload_at), env.Payload, b.substr(payload_at)};
    err = w.WriteParts(parts);
  } else {
    err = w.Write(body.data(), body.size());
  }
  if (err) return Error::Wrap("ipc: write body: ", err);
  return Error();
}

namespace {

// The most of a frame's body taken before any of it arrives.
constexpr size_t kFirstRead = 16 * 1024;

// Reads a body of `n` bytes into `body`. Its room grows with what arrives,
// doubling up to `n`, so that a peer that announces a large frame and sends
// little of it holds about as much memory as it sent.
Error ReadBody(Stream& r, size_t n, std::string& body) {
  size_t got = 0;
  while (got < n) {
    body.resize(std::min(n, std::max(kFirstRead, 2 * got)));
    if (Error err = ReadFull(r, body.data() + got, body.size() - got)) {
      // A frame begun is waited for to its end, however long its peer pauses.
      if (err.Is(ErrIdle())) continue;
      // The stream ended where the body was cut into parts, not where it began.
      return got > 0 && err.Is(ErrEOF()) ? ErrUnexpectedEOF() : err;
    }
    got = body.size();
  }
  return Error();
}

}  // namespace

Result<Envelope> ReadFrame(Stream& r, PayloadState* state) {
  char header[kFrameHeaderSize];
  if (Error err = ReadFull(r, header, sizeof header)) return err;
  const uint32_t n = DecodeFrameHeader(header);
  if (n == 0) return Error::New("ipc: zero-length frame");
  if (n > MaxFrameSize) return ErrFrameTooLarge();
  std::string body;
  if (Error err = ReadBody(r, n, body)) return Error::Wrap("ipc: read body: ", err);
  r.FrameRead();
  // A large frame's string becomes its payload's.
  PayloadState unwanted;
  Result<Envelope> env = n >= kSplitMin ? SplitEnvelope(std::move(body), state != nullptr ? *state : unwanted)
                                        : UnmarshalEnvelope(body);
  if (!env.ok()) return Error::Wrap("ipc: unmarshal envelope: ", env.error());
  return env;
}

}  // namespace wayfern::ipc
