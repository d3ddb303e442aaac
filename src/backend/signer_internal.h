// The pieces of the Signer that its tests reach into. Nothing outside
// signer.cc and its tests should include this.
#ifndef WAYFERN_BACKEND_SIGNER_INTERNAL_H_
#define WAYFERN_BACKEND_SIGNER_INTERNAL_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/signer.h"
#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace wayfern::backend::detail {

// Bytes that may be secret (key text, decoded key bytes): wiped when freed.
class Secret {
 public:
  Secret() = default;
  Secret(Secret&&) = default;
  Secret& operator=(Secret&&) = delete;
  ~Secret();

  std::string bytes;
};

// An Ed25519 private key: the 32-byte seed, then the 32-byte public key.
// Wiped when freed.
class PrivateKey {
 public:
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  std::string_view seed() const;
  std::string_view public_key() const;

  std::array<unsigned char, 64> bytes{};
};

// Loads the key of the identity file at `path`, creating the file when
// nothing is there. The errors are those that NewSigner returns.
Result<PrivateKey> loadIdentity(const std::string& path);

// Generates a key and stores it as a new identity file at `path`. When a
// file has appeared there in the meantime, that file's key is loaded instead.
Result<PrivateKey> createIdentity(const std::string& path);

// Decodes key text (surrounding white space ignored): padded standard
// base64, or failing that unpadded. Fails with "not valid base64 or hex".
Result<Secret> decodeKey(std::string_view text);

// The length rule: a 32-byte seed is expanded, 64 bytes are taken as they
// are, anything else is an error naming `path`.
Result<PrivateKey> toPrivateKey(const Secret& decoded, const std::string& path);

// The string to sign: method, path, timestamp and the unpadded base64 of the
// body's SHA-256 (of zero bytes when there is no body), joined by "\n".
std::string canonical(std::string_view method, std::string_view path, std::string_view timestamp,
                      std::optional<std::string_view> body);

// The key as the Signer holds it: decoded once, then shared read-only by every
// thread that signs.
class SigningKey {
 public:
  static Result<std::shared_ptr<const SigningKey>> Make(const PrivateKey& key);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The 64-byte Ed25519 signature of `message` made with the seed, or an
  // error when the crypto library fails (out of memory).
  Result<std::string> Sign(std::string_view message) const;
  // The public key as loaded (never recomputed), unpadded base64.
  const std::string& caller() const { return caller_; }

 private:
  SigningKey(EVP_PKEY* pkey, std::string caller) : pkey_(pkey), caller_(std::move(caller)) {}
  EVP_PKEY* pkey_;
  std::string caller_;
};

// The Signer of `key`, reading the time (Unix seconds) from `now`.
Result<Signer> newSigner(const PrivateKey& key, std::function<int64_t()> now);

}  // namespace wayfern::backend::detail

#endif  // WAYFERN_BACKEND_SIGNER_INTERNAL_H_
