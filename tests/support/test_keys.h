// Keys and helpers shared by the tests of the identity, signer and verify
// units.
#ifndef WAYFERN_TESTS_SUPPORT_TEST_KEYS_H_
#define WAYFERN_TESTS_SUPPORT_TEST_KEYS_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/identity.h"
#include "backend/signer.h"
#include "base/base64.h"
#include "support/temp_dir.h"

namespace wayfern::test {

// RFC 8032, section 7.1, test 1; and the public key of test 2, a valid point
// that is not test 1's.
inline constexpr char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr char kPublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr char kOtherPublicHex[] = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// Test 1's public key as the caller value.
inline constexpr char kCaller[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo";

inline constexpr int64_t kNow = 1700000000;

inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string B64(std::string_view bytes, base64::Padding p = base64::Padding::kPadded) {
  return base64::Encode(bytes, p);
}

inline backend::PrivateKey KeyOf(std::string_view bytes) {
  backend::Secret s;
  s.bytes = bytes;
  auto key = backend::toPrivateKey(s, "test");
  EXPECT_TRUE(key.ok()) << key.error().message();
  return *key;
}

inline backend::Signer FixedClockSigner(const backend::PrivateKey& key) {
  auto signer = backend::NewSigner(key, [] { return kNow; });
  EXPECT_TRUE(signer.ok()) << signer.error().message();
  return *signer;
}

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_TEST_KEYS_H_
