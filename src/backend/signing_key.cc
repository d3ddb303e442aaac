#include "backend/signing_key.h"

#include <openssl/evp.h>
#include <sodium.h>

#include "backend/signer.h"
#include "base/base64.h"

namespace wayfern::backend {

static_assert(crypto_sign_SECRETKEYBYTES == SigningKey::kSecretSize && crypto_sign_BYTES == kSignatureSize &&
              crypto_sign_SEEDBYTES == kSeedSize);

Result<std::shared_ptr<const SigningKey>> SigningKey::Make(const PrivateKey& key) {
  // Signing uses the seed alone, so a key whose halves do not match signs
  // for the seed's own public key and fails verification against the caller.
  crypto::PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), kSeedSize));
  if (!pkey) return Error::Wrap("managed adapter: load key: ", crypto::CryptoError("ed25519"));
  // Safe to call from any thread, and again.
  if (sodium_init() < 0) return Error::New("managed adapter: load key: libsodium: cannot start");
  std::shared_ptr<SigningKey> signing(
      new SigningKey(std::move(pkey), base64::Encode(key.public_key(), base64::Padding::kUnpadded)));
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(public_key, signing->secret_, key.bytes.data());
  return std::shared_ptr<const SigningKey>(std::move(signing));
}

SigningKey::~SigningKey() { sodium_memzero(secret_, sizeof secret_); }

std::string SigningKey::Sign(std::string_view message) const {
  std::string sig(kSignatureSize, '\0');
  // Cannot fail: libsodium's only limit on the message's length is far past
  // anything a frame carries.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, crypto::Bytes(message),
                       message.size(), secret_);
  return sig;
}

Result<std::string> SigningKey::SignPlain(std::string_view message) const {
  // A context per call: the key itself is only read, so threads share it.
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  size_t size = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, crypto::Bytes(message),
                     message.size()) != 1 ||
      size != kSignatureSize) {
    return crypto::CryptoError("sign");
  }
  return sig;
}

}  // namespace wayfern::backend
