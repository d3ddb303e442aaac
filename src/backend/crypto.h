// The crypto library's handles and errors as the identity, signer and verify
// sources use them. Only those sources, and signing_key.h which only the
// signer's include, include this header.
#ifndef WAYFERN_BACKEND_CRYPTO_H_
#define WAYFERN_BACKEND_CRYPTO_H_

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wayfern::backend::crypto {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The crypto library's oldest queued error for `op`; the queue is emptied so
// that it cannot be mistaken for a later failure's.
inline Error CryptoError(const char* op) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(op) + ": failed");
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error::New(std::string(op) + ": " + text);
}

}  // namespace wayfern::backend::crypto

#endif  // WAYFERN_BACKEND_CRYPTO_H_
