// The installation's identity: its own Ed25519 key pair, kept in an identity
// file that is created on the first start and only read afterwards.
//
// The file as written is 176 bytes: a JSON object indented by two spaces,
// with "private_key" (the 64-byte private key) and then "public_key" (the
// 32-byte public key), both padded standard base64, and a final line feed.
// Read back, only "private_key" counts, its name matched regardless of letter
// case; content that is no such object, or whose "private_key" is missing,
// empty or not a string, is read whole as bare key text.
#ifndef WAYFERN_BACKEND_IDENTITY_H_
#define WAYFERN_BACKEND_IDENTITY_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wayfern::backend {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;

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
  // The second half as loaded, never recomputed from the seed.
  std::string_view public_key() const;

  std::array<unsigned char, kSeedSize + kPublicKeySize> bytes{};
};

// Loads the key of the identity file at `path`, creating the file when
// nothing is there. Errors start with "managed adapter: " and, but for an
// empty path, name the path.
Result<PrivateKey> loadIdentity(const std::string& path);

// Decodes key text (surrounding white space ignored): padded standard
// base64, or failing that unpadded. Fails with "not valid base64 or hex".
Result<Secret> decodeKey(std::string_view text);

// The length rule: a 32-byte seed is expanded, 64 bytes are taken as they
// are, anything else is an error naming `path`.
Result<PrivateKey> toPrivateKey(const Secret& decoded, const std::string& path);

}  // namespace wayfern::backend

#endif  // WAYFERN_BACKEND_IDENTITY_H_
