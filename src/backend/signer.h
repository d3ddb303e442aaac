// Request signing: the three headers by which the broker knows which
// installation sent a request. The Signer turns what is signed (SignedParts:
// method, path, body) into
//   X-Orvel-Caller     the public key, unpadded standard base64 (43 chars)
//   X-Orvel-Timestamp  whole seconds since the Unix epoch, decimal
//   X-Orvel-Signature  Ed25519 over the string to sign, unpadded base64
// The string to sign is method, path, timestamp and the unpadded base64
// SHA-256 of the body (of zero bytes when there is none), joined by "\n".
#ifndef WAYFERN_BACKEND_SIGNER_H_
#define WAYFERN_BACKEND_SIGNER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/headers.h"
#include "backend/identity.h"
#include "base/error.h"

namespace wayfern::backend {

// The length of an Ed25519 signature, as X-Orvel-Signature carries it.
inline constexpr size_t kSignatureSize = 64;

// The names of the three signature headers, as the Signer sets them and a
// broker looks them up (canonical form, headers.h).
inline constexpr char kCallerHeader[] = "X-Orvel-Caller";
inline constexpr char kTimestampHeader[] = "X-Orvel-Timestamp";
inline constexpr char kSignatureHeader[] = "X-Orvel-Signature";

// What a signature covers, the timestamp aside: the one place a part is
// added when a signature is to cover more.
struct SignedParts {
  std::string_view method;
  std::string_view path;  // the decoded URL path
  // The body's bytes, or none; an empty body signs as none, as no body is
  // zero bytes.
  std::optional<std::string_view> body = std::nullopt;
};

// What is signed to the three signature headers. Never fails; safe to call
// from many threads at once.
using Signer = std::function<HeaderMap(const SignedParts& parts)>;

// Loads the identity at `path`, creating it when the file does not exist,
// and returns the Signer built on its key. The errors are loadIdentity's,
// unchanged.
Result<Signer> NewSigner(const std::string& path);

// The Signer of `key`, reading the time (Unix seconds) from `now`: for
// signing at a chosen time, as benchmarks and tests do.
Result<Signer> NewSigner(const PrivateKey& key, std::function<int64_t()> now);

// The SHA-256 of `data`; false only when the crypto library cannot
// allocate. Sha256 keeps a context on each thread that calls it, and the
// digest's implementation looked up once: made anew on each call, as
// Sha256Plain, its plain twin, does, they cost locks and allocations that
// concurrent calls wait on.
bool Sha256(std::string_view data, unsigned char (&digest)[32]);
bool Sha256Plain(std::string_view data, unsigned char (&digest)[32]);

// The string to sign, for the Signer and for every check of a signature:
// method, path, timestamp and the unpadded base64 of the body's SHA-256 (of
// zero bytes when there is no body), joined by "\n".
std::string canonical(const SignedParts& parts, std::string_view timestamp);

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_SIGNER_H_
