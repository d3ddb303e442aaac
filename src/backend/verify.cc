/*
 * Takes a request through its checks in a fixed order: headers present, none repeated, caller well
 * formed, timestamp well formed and within the skew, signature well formed, and last the Ed25519
 * check over the rebuilt string to sign. The first failure returns at once, so this order decides
 * which error a request with several faults gets. Nothing is kept between calls.
 */
#include "backend/verify.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <charconv>
#include <string>

#include "backend/crypto.h"
#include "base/base64.h"

namespace wayfern::backend {
namespace {

// A decimal count of seconds as the Signer writes it: digits only, no
// leading zero.
bool ParseTimestamp(std::string_view text, int64_t* out) {
  // from_chars alone would also take a sign.
  if (text.empty() || text[0] < '0' || text[0] > '9' || (text[0] == '0' && text.size() > 1)) return false;
  const char* end = text.data() + text.size();
  // Success in ec is not enough: for "17e8" from_chars reads 17 and stops at the "e", which the
  // comparison of ptr with end catches. A number too large for int64_t fails through ec.
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && *out >= 0;
}

Error BadHeader(const char* name) { return Error::New(std::string("bad ") + name + " header"); }

}  // namespace

Error VerifyRequest(const SignedParts& parts, const HeaderMap& headers, int64_t now_unix,
                    int64_t max_skew_seconds) {
  static const char* const kNames[] = {kCallerHeader, kTimestampHeader, kSignatureHeader};
  const std::string* values[3];
  for (int i = 0; i < 3; ++i) {
    auto it = headers.find(kNames[i]);
    if (it == headers.end()) return Error::New(std::string("missing ") + kNames[i] + " header");
    values[i] = &it->second;
  }
  for (int i = 0; i < 3; ++i) {
    if (values[i]->find(',') != std::string::npos) {
      return Error::New(std::string("repeated ") + kNames[i] + " header");
    }
  }
  const std::string &caller = *values[0], &timestamp = *values[1], &signature = *values[2];

  std::string public_key, sig;
  if (!base64::Decode(caller, base64::Padding::kUnpadded, &public_key) ||
      public_key.size() != kPublicKeySize) {
    return BadHeader(kCallerHeader);
  }
  int64_t ts = 0;
  if (!ParseTimestamp(timestamp, &ts)) return BadHeader(kTimestampHeader);
  // The distance taken in unsigned arithmetic cannot overflow.
  uint64_t distance = ts >= now_unix ? static_cast<uint64_t>(ts) - static_cast<uint64_t>(now_unix)
                                     : static_cast<uint64_t>(now_unix) - static_cast<uint64_t>(ts);
  // The sign is tested before the cast, where -1 would become the largest uint64_t and let every
  // timestamp through.
  if (max_skew_seconds < 0 || distance > static_cast<uint64_t>(max_skew_seconds)) {
    return Error::New("stale timestamp");
  }
  if (!base64::Decode(signature, base64::Padding::kUnpadded, &sig) || sig.size() != kSignatureSize) {
    return BadHeader(kSignatureHeader);
  }
  crypto::PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, crypto::Bytes(public_key), public_key.size()));
  if (!pkey) return BadHeader(kCallerHeader);
  std::string message = canonical(parts, timestamp);
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named. EVP_DigestVerify may return a negative
  // value on failure, hence the comparison with 1.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), crypto::Bytes(sig), sig.size(), crypto::Bytes(message),
                             message.size()) == 1;
  // A failed check can leave entries in OpenSSL's per-thread error queue, which later code on this
  // thread could take for its own.
  ERR_clear_error();
  return ok ? Error() : Error::New("bad signature");
}

}  // namespace wayfern::backend
