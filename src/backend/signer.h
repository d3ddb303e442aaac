// Request signing: the three headers by which the broker knows which
// installation sent a request. The Signer turns (method, path, body) into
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

// (method, decoded URL path, body bytes or none) to the three signature
// headers. Never fails; safe to call from many threads at once.
using Signer = std::function<HeaderMap(std::string_view method, std::string_view path,
                                       std::optional<std::string_view> body)>;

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

// The string to sign: method, path, timestamp and the unpadded base64 of the
// body's SHA-256 (of zero bytes when there is no body), joined by "\n".
std::string canonical(std::string_view method, std::string_view path, std::string_view timestamp,
                      std::optional<std::string_view> body);

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_SIGNER_H_
