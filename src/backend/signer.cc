#include "backend/signer.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "backend/crypto.h"
#include "backend/signing_key.h"
#include "base/base64.h"

namespace wayfern::backend {
namespace {

int64_t WallClock() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool Sha256(std::string_view data, unsigned char (&digest)[32]) {
  // Never freed: a call still signing on another thread while the process
  // exits may use it.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  thread_local const crypto::MdCtxPtr kContext(EVP_MD_CTX_new());
  // Either made when the crypto library could not allocate: the plain way
  // then, so that one failure does not fail every later call.
  if (kSha256 == nullptr || !kContext) return Sha256Plain(data, digest);
  unsigned int size = 0;
  return EVP_DigestInit_ex2(kContext.get(), kSha256, nullptr) == 1 &&
         EVP_DigestUpdate(kContext.get(), data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(kContext.get(), digest, &size) == 1 && size == sizeof digest;
}

bool Sha256Plain(std::string_view data, unsigned char (&digest)[32]) {
  unsigned int size = 0;
  return EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) == 1 &&
         size == sizeof digest;
}

std::string canonical(const SignedParts& parts, std::string_view timestamp) {
  unsigned char digest[32];
  // SHA-256 fails only when the crypto library cannot allocate; the digest
  // field is then empty and the broker refuses that one request.
  const size_t digest_size = Sha256(parts.body.value_or(std::string_view()), digest) ? sizeof digest : 0;
  std::string out;
  out.reserve(parts.method.size() + parts.path.size() + timestamp.size() + 46);
  out.append(parts.method).append("\n").append(parts.path).append("\n").append(timestamp).append("\n");
  out += base64::Encode({reinterpret_cast<const char*>(digest), digest_size}, base64::Padding::kUnpadded);
  return out;
}

Result<Signer> NewSigner(const PrivateKey& key, std::function<int64_t()> now) {
  auto signing = SigningKey::Make(key);
  if (!signing.ok()) return signing.error();
  return Signer([key = std::move(signing).value(), now = std::move(now)](const SignedParts& parts) {
    std::string timestamp = std::to_string(now());
    const std::string sig = key->Sign(canonical(parts, timestamp));
    HeaderMap headers;
    headers[kCallerHeader] = key->caller();
    headers[kTimestampHeader] = std::move(timestamp);
    headers[kSignatureHeader] = base64::Encode(sig, base64::Padding::kUnpadded);
    return headers;
  });
}

Result<Signer> NewSigner(const std::string& path) {
  auto key = loadIdentity(path);
  if (!key.ok()) return key.error();
  return NewSigner(*key, WallClock);
}

}  // namespace wayfern::backend
