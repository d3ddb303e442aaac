// Frames and envelopes: the wire format between the daemon and the app.
//
// A frame is a 4-byte big-endian body length N (1 <= N <= MaxFrameSize)
// followed by N bytes holding exactly one Envelope as JSON. Frames follow one
// another with nothing in between.
#ifndef WAYFERN_IPC_FRAME_H_
#define WAYFERN_IPC_FRAME_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/stream.h"
#include "json/json.h"

namespace wayfern::ipc {

// The largest frame body, inclusive, in both directions: 1 MiB.
inline constexpr uint32_t MaxFrameSize = 1u << 20;

// The frame header: the body length as an unsigned 32-bit number, most
// significant byte first. Every reader and writer of frames, the tools and
// tests among them, goes through these two, so the byte order is written once.
inline constexpr size_t kFrameHeaderSize = 4;

constexpr std::array<char, kFrameHeaderSize> EncodeFrameHeader(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// The body length held by the kFrameHeaderSize bytes at `h`. It is not
// checked against MaxFrameSize or zero: that is the reader's call.
constexpr uint32_t DecodeFrameHeader(const char* h) {
  auto byte = [h](size_t i) { return uint32_t{static_cast<unsigned char>(h[i])}; };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// The kind of an envelope: "req" (daemon to app), "reply" or "err" (app to
// daemon).
using EnvelopeType = std::string;
inline constexpr std::string_view kTypeReq = "req";
inline constexpr std::string_view kTypeReply = "reply";
inline constexpr std::string_view kTypeErr = "err";

// The one message record, as it is on the wire and nothing more. Written
// with its keys in field order; "req_id" is always written, the others only
// when non-empty (non-zero).
struct Envelope {
  EnvelopeType Type;            // "type"
  std::string ReqID;            // "req_id": the daemon's correlation id, copied into the answer
  std::string Method;           // "method"
  std::string AppID;            // "app_id": accepted and ignored
  int64_t ManifestVersion = 0;  // "manifest_version": accepted and ignored
  std::string Payload;          // "payload": a raw JSON value (its exact bytes), or empty
  std::string Error;            // "error"
};

// What the app knows of an envelope's payload beyond its bytes, kept beside
// the envelope: none of it is on the wire, and decoding never sets `compact`
// or `too_large`, so a payload that came from a peer is always checked.
struct PayloadState {
  // An answer's Payload is already one compact JSON value (a Handler's
  // ipc::Payload::Compact()): encoding copies it as it is instead of
  // checking and compacting it again. The mark rides beside the envelope so
  // that answers the app encoded itself take the same path through
  // dispatchOne and WriteFrame as every other answer.
  bool compact = false;
  // The answer is known to exceed a frame before its payload was built
  // (Payload is empty), so it is refused as too large.
  bool too_large = false;
  // A large request frame's payload object as the pass that checked the
  // frame split it (see SplitEnvelope): its members at the top level, their
  // offsets counted in Payload, so that what is built from them needs no
  // second pass. Empty for any other frame.
  std::optional<json::Split> split;
};

// The error WriteFrame and ReadFrame return, unwrapped, for a body longer
// than MaxFrameSize: "ipc: frame exceeds max size".
const Error& ErrFrameTooLarge();

// Encodes an envelope as compact JSON. Fails when the payload is not one
// valid JSON value; a payload whose `state` is marked compact is copied
// unchecked. Fails with ErrFrameTooLarge() when the encoding would be longer
// than `max_size`, having built no more than about that much of it, and for a
// payload marked too_large.
Result<std::string> MarshalEnvelope(const Envelope& env, size_t max_size = MaxFrameSize,
                                    const PayloadState& state = {});

// Decodes a frame body into an envelope: exactly one JSON value, an object or
// null; keys matched exactly or else regardless of letter case.
Result<Envelope> UnmarshalEnvelope(std::string_view body);

// The same, in one pass over the body that also checks and compacts it and
// fills `state.split` when the payload is an object. ReadFrame takes this way
// for a large frame, where the payload is the bulk of the bytes: the body the
// app sends on is then built from the split, without a pass of its own, and
// the body given here becomes the Payload, not copied again.
Result<Envelope> SplitEnvelope(std::string body, PayloadState& state);

// Encodes `env` (as MarshalEnvelope does, by its payload's `state`), tests
// its size, then writes the header and the body as two separate writes.
Error WriteFrame(Stream& w, const Envelope& env, const PayloadState& state = {});

// Reads exactly one frame: the header, then (once its length is tested, and
// not before) exactly N body bytes. Never reads past the frame. A large
// frame is read by SplitEnvelope, which fills `state` when given. An idle
// stream gives ErrIdle() (unwrapped) before the frame's first byte only: a
// frame begun is read to its end, however long its peer pauses.
Result<Envelope> ReadFrame(Stream& r, PayloadState* state = nullptr);

}  // namespace wayfern::ipc

#endif  // WAYFERN_IPC_FRAME_H_
