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

class SigningKey {
 public:
  static Result<std::shared_ptr<const SigningKey>> Make(const PrivateKey& key);

  // The 64-byte Ed25519 signature of `message` made with the seed, or an
  // error when the crypto library fails (out of memory).
  Result<std::string> Sign(std::string_view message) const;
  // The public key as loaded (never recomputed), unpadded base64.
  const std::string& caller() const { return caller_; }

 private:
  SigningKey(crypto::PkeyPtr pkey, std::string caller) : pkey_(std::move(pkey)), caller_(std::move(caller)) {}
  const crypto::PkeyPtr pkey_;  // freeing it wipes the key material
  const std::string caller_;
};

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_SIGNING_KEY_H_
