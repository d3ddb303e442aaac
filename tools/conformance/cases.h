// The cases of the signing conformance kit: requests a broker must accept
// and requests it must refuse, each built the way the app builds a request
// (RequestBuilder: the URL, the decoded path, the headers) and signed with
// fixed test keys at a given time. The vectors file writes them at a fixed
// time (vectors.h); the probe sends them, signed afresh (probe.h).
#ifndef WAYFERN_TOOLS_CONFORMANCE_CASES_H_
#define WAYFERN_TOOLS_CONFORMANCE_CASES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/headers.h"
#include "backend/identity.h"
#include "base/error.h"

namespace wayfern::conformance {

// The two test keys: the seeds of RFC 8032, section 7.1, tests 1 and 2.
// Their seeds are published, so whoever registers one with a broker lets
// anybody in: test brokers only.
const backend::PrivateKey& TestKey();
const backend::PrivateKey& OtherTestKey();
// The caller value of a key (its public key, unpadded base64).
std::string CallerOf(const backend::PrivateKey& key);

// The base URL of the vectors: a host that is no broker, with the path of
// the app's default base URL.
inline constexpr char kVectorBaseURL[] = "https://broker.example/io.orvel.wayfern";
// The time the vectors are signed at and checked at.
inline constexpr int64_t kVectorTime = 1700000000;
// The clock skew the vectors are checked with; the stale cases are an hour
// off, past any skew a broker should allow.
inline constexpr int64_t kVectorMaxSkew = 300;

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// One case, built.
struct Case {
  std::string name;   // a few words with dashes, unique
  std::string about;  // one sentence: what it shows, or what it catches
  bool valid = true;  // a broker must accept it; otherwise refuse it
  // The local verifier's refusal (VerifyRequest) of an invalid case; empty
  // for a valid one and for the registration case.
  std::string reason;
  // Whether the request is a whole ask (POST .../v1/ask with a body the
  // broker answers): a broker that accepts its signature answers 2xx. Other
  // valid cases only must not be refused as unauthorised.
  bool whole_ask = false;
  // The one case about policy, not the signature: a correct signature by a
  // caller nobody registered. The vectors leave it out.
  bool registration = false;

  std::string seed;    // the signing key's seed, 32 bytes
  std::string caller;  // the signing key's caller value

  // The request as the app would make it, before any change.
  std::string base_url;
  std::string call_path;  // appended to the base URL as it is, escapes and all
  std::map<std::string, std::string> query;

  // As sent.
  std::string method;
  std::string target;               // path and query as the request line carries them
  std::string url;                  // the whole URL, target included
  std::string scheme;               // lower case
  std::optional<std::string> body;  // none: no body
  HeaderLines headers;              // in the order sent; the signature headers changed as the case says

  // As signed.
  std::string signed_method;
  std::string signed_path;
  std::optional<std::string> signed_body;
  std::string timestamp;
  std::string body_sha256;  // unpadded standard base64 of the SHA-256 of signed_body
  std::string string_to_sign;
  backend::HeaderMap signature_headers;  // the three, as the Signer made them

  int64_t verifier_now = 0;  // the time the case is meant to be checked at
};

// Every case, for `base_url` (nullopt: each case's own, as the vectors have
// them) at time `now`. A case that needs a base URL with a path is left out
// when `base_url` has none. Fails only when a request cannot be built from
// `base_url` (its error, as RequestBuilder gives it).
Result<std::vector<Case>> BuildCases(const std::optional<std::string>& base_url, int64_t now);

}  // namespace wayfern::conformance

#endif  // WAYFERN_TOOLS_CONFORMANCE_CASES_H_
