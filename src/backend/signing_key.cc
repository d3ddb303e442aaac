#include "backend/signing_key.h"

#include <openssl/evp.h>

#include "backend/signer.h"
#include "base/base64.h"

namespace wayfern::backend {

Result<std::shared_ptr<const SigningKey>> SigningKey::Make(const PrivateKey& key) {
  // Signing uses the seed alone, so a key whose halves do not match signs
  // for the seed's own public key and fails verification against the caller.
  crypto::PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), kSeedSize));
  if (!pkey) return Error::Wrap("managed adapter: load key: ", crypto::CryptoError("ed25519"));
  return std::shared_ptr<const SigningKey>(
      new SigningKey(std::move(pkey), base64::Encode(key.public_key(), base64::Padding::kUnpadded)));
}

Result<std::string> SigningKey::Sign(std::string_view message) const {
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
