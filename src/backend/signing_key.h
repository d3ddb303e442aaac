// The key as the Signer holds it: decoded once, then shared read-only by every
// thread that signs. Only the signer and its tests include this header: it
// brings in the crypto library's.
#ifndef WAYFERN_BACKEND_SIGNING_KEY_H_
#define WAYFERN_BACKEND_SIGNING_KEY_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backend/crypto.h"
#include "backend/identity.h"
#include "base/error.h"

namespace wayfern::backend {

// Signs with libsodium, which takes less than half the time of OpenSSL's
// EVP interface for the same signature; SignPlain is that interface, kept as
// the twin that tests hold Sign to. Ed25519 signatures are deterministic, so
// the two agree byte for byte.
class SigningKey {
 public:
  static Result<std::shared_ptr<const SigningKey>> Make(const PrivateKey& key);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The 64-byte Ed25519 signature of `message` made with the seed.
  std::string Sign(std::string_view message) const;
  // The same signature by OpenSSL, or an error when it fails (out of memory).
  Result<std::string> SignPlain(std::string_view message) const;
  // The public key as loaded (never recomputed), unpadded base64.
  const std::string& caller() const { return caller_; }

  static constexpr size_t kSecretSize = 64;

 private:
  SigningKey(crypto::PkeyPtr pkey, std::string caller) : pkey_(std::move(pkey)), caller_(std::move(caller)) {}
  const crypto::PkeyPtr pkey_;  // freeing it wipes the key material
  // libsodium's form of the key: the seed, then the public key derived from
  // it (not the one loaded, as OpenSSL signs too). Wiped on destruction.
  unsigned char secret_[kSecretSize] = {};
  const std::string caller_;
};

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_SIGNING_KEY_H_
