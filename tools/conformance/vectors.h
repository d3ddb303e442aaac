// The test vectors of the signing scheme as a JSON file, and the check that
// holds such a file to this build's Signer, request building and verifier.
#ifndef WAYFERN_TOOLS_CONFORMANCE_VECTORS_H_
#define WAYFERN_TOOLS_CONFORMANCE_VECTORS_H_

#include <string>
#include <string_view>
#include <vector>

#include "conformance/cases.h"

namespace wayfern::conformance {

// The vectors file: every case but the registration one, built for its own
// base URL at kVectorTime. The same bytes on every run.
std::string VectorsJSON();

// Checks a vectors file; one line per fault found, each naming its vector,
// none when the file holds. For every vector: the seed gives the caller; the
// body gives body_sha256; the signed fields give string_to_sign and the
// Signer, at the vector's timestamp, gives the three signed headers byte for
// byte; the base URL, call path and query give the target, as the app builds
// it. For a valid vector the app's request is the request as sent, headers
// and all, and the verifier accepts it; an invalid one the verifier refuses
// with exactly its reason.
std::vector<std::string> CheckVectors(std::string_view text);

}  // namespace wayfern::conformance

#endif  // WAYFERN_TOOLS_CONFORMANCE_VECTORS_H_
