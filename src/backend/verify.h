// Request verification: the broker's side of the signature headers that a
// Signer makes. For the local broker (tools/devbroker) and the tests; the app
// itself never verifies.
#ifndef WAYFERN_BACKEND_VERIFY_H_
#define WAYFERN_BACKEND_VERIFY_H_

#include <cstdint>
#include "backend/signer.h"
#include "base/error.h"

namespace wayfern::backend {

// Checks a request as the broker would: no error when the three signature
// headers (looked up by their canonical names) are present, each once, the
// caller is an Ed25519 public key, the timestamp is at most
// `max_skew_seconds` away from `now_unix`, and the signature verifies over
// the string to sign built from `parts` and the timestamp header. A body of
// zero bytes is checked as no body, as the Signer signs it: a broker passes
// the body it received as it is.
// Otherwise one of "missing <name> header", "repeated <name> header",
// "bad <name> header", "stale timestamp" or "bad signature", in the order
// checked. A value with a comma is several values, as repeated header lines
// become when combined (AddHeaderLine): none of the three takes a list.
Error VerifyRequest(const SignedParts& parts, const HeaderMap& headers, int64_t now_unix,
                    int64_t max_skew_seconds);

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_VERIFY_H_
