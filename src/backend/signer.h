// Caller identity and request signing.
//
// Each installation has its own Ed25519 key pair, kept in an identity file
// that is created on the first start and only read afterwards. The Signer
// turns (method, path, body) into the three signature headers:
//   X-Orvel-Caller     the public key, unpadded standard base64 (43 chars)
//   X-Orvel-Timestamp  whole seconds since the Unix epoch, decimal
//   X-Orvel-Signature  Ed25519 over the string to sign, unpadded base64
// The string to sign is method, path, timestamp and the unpadded base64
// SHA-256 of the body (of zero bytes when there is none), joined by "\n".
#ifndef WAYFERN_BACKEND_SIGNER_H_
#define WAYFERN_BACKEND_SIGNER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wayfern::backend {

// Header name to one value. Names are set in canonical form ("X-Orvel-Caller").
using HeaderMap = std::map<std::string, std::string>;

// The canonical form of a header name: each dash-separated word capitalised
// and the rest in lower case ("x-orvel-caller" -> "X-Orvel-Caller"). A name
// that is not a valid HTTP token is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// (method, decoded URL path, body bytes or none) to the three signature
// headers. Never fails; safe to call from many threads at once.
using Signer = std::function<HeaderMap(std::string_view method, std::string_view path,
                                       std::optional<std::string_view> body)>;

// Loads the identity at `path`, creating it when the file does not exist,
// and returns the Signer built on its key.
Result<Signer> NewSigner(const std::string& path);

// Checks a request as the broker would: no error when the three signature
// headers (looked up by their canonical names) are present, the caller is an
// Ed25519 public key, the timestamp is at most `max_skew_seconds` away from
// `now_unix`, and the signature verifies over the string to sign built from
// the arguments and the timestamp header. Otherwise one of "missing <name>
// header", "bad <name> header", "stale timestamp" or "bad signature".
// For the local test broker and tests; the app itself never verifies.
Error VerifyRequest(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                    const HeaderMap& headers, int64_t now_unix, int64_t max_skew_seconds);

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_SIGNER_H_
