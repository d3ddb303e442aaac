#include "backend/signer.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "backend/signing_key.h"
#include "base/base64.h"

namespace wayfern::backend {
namespace {

int64_t WallClock() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string canonical(std::string_view method, std::string_view path, std::string_view timestamp,
                      std::optional<std::string_view> body) {
  std::string_view b = body.value_or(std::string_view());
  unsigned char digest[32];
  unsigned int digest_size = 0;
  // SHA-256 fails only when the crypto library cannot allocate; the digest
  // field is then empty and the broker refuses that one request.
  if (EVP_Digest(b.data(), b.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) digest_size = 0;
  std::string out;
  out.reserve(method.size() + path.size() + timestamp.size() + 46);
  out.append(method).append("\n").append(path).append("\n").append(timestamp).append("\n");
  out += base64::Encode({reinterpret_cast<const char*>(digest), digest_size}, base64::Padding::kUnpadded);
  return out;
}

Result<Signer> NewSigner(const PrivateKey& key, std::function<int64_t()> now) {
  auto signing = SigningKey::Make(key);
  if (!signing.ok()) return signing.error();
  return Signer([key = std::move(signing).value(), now = std::move(now)](
                    std::string_view method, std::string_view path, std::optional<std::string_view> body) {
    std::string timestamp = std::to_string(now());
    const std::string sig = key->Sign(canonical(method, path, timestamp, body));
    HeaderMap headers;
    headers["X-Orvel-Caller"] = key->caller();
    headers["X-Orvel-Timestamp"] = std::move(timestamp);
    headers["X-Orvel-Signature"] = base64::Encode(sig, base64::Padding::kUnpadded);
    return headers;
  });
}

Result<Signer> NewSigner(const std::string& path) {
  auto key = loadIdentity(path);
  if (!key.ok()) return key.error();
  return NewSigner(*key, WallClock);
}

}  // namespace wayfern::backend
