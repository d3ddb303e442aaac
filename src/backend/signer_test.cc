/*
 * Checks request signing against answers obtained another way: fixed vectors, OpenSSL called
 * directly, the plain twins, and VerifyRequest. The tests climb from the bottom up, from
 * SigningKey and Sha256 through the canonical string to whole Signers and their headers. Most
 * whole-Signer tests take a Signer with a fixed clock, so their headers are reproducible; those
 * that go through NewSigner with a path use the wall clock and an identity file in a temporary
 * directory. No state is shared between tests beyond constants.
 */
#include "backend/signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/signing_key.h"
#include "backend/verify.h"
#include "base/base64.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace wayfern::backend {
namespace {

using namespace test;

constexpr char kEmptySignatureHex[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
    "d25bf5f0595bbe24655141438e7a100b";

// SHA-256 of zero bytes, unpadded base64.
constexpr char kEmptyDigest[] = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

// Verifies with the crypto library directly, over a string to sign that the
// test writes out itself.
bool OpenSslVerifies(std::string_view public_key, std::string_view sig, std::string_view message) {
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(public_key), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument stays null and the message goes in with one
  // call. The && chain keeps a null key or context from reaching either call.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, u(sig), sig.size(), u(message), message.size()) == 1;
  // Both free functions accept null, so this one exit also serves a failed allocation or a
  // rejected public key.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(Signer, Rfc8032Vector1) {
  PrivateKey key = KeyOf(FromHex(kSeedHex));
  EXPECT_EQ(key.seed(), FromHex(kSeedHex));
  EXPECT_EQ(key.public_key(), FromHex(kPublicHex));
  auto signing = SigningKey::Make(key);
  ASSERT_TRUE(signing.ok());
  EXPECT_EQ((*signing)->caller(), kCaller);
  EXPECT_EQ((*signing)->Sign(""), FromHex(kEmptySignatureHex));
}

// libsodium's signature and OpenSSL's, for keys and messages of every size
// the Signer sees: Ed25519 is deterministic, so they agree byte for byte.
TEST(Signer, SignMatchesItsPlainTwin) {
  std::string large(1 << 20, '\0');
  // The cast keeps the low byte. i * 131 alone would repeat every 256 bytes; the i >> 9 term
  // changes the pattern every 512, so a block skipped or read twice is likely to alter the result.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string seeds[] = {FromHex(kSeedHex), std::string(32, '\0'), std::string(32, '\xff'),
                               large.substr(1000, 32)};
  const std::string messages[] = {"", "a", canonical({"POST", "/io.orvel.wayfern/v1/ask", "{}"}, "1797495667"),
                                  large.substr(0, 4096), large};
  for (const std::string& seed : seeds) {
    auto signing = SigningKey::Make(KeyOf(seed));
    ASSERT_TRUE(signing.ok());
    for (const std::string& m : messages) {
      auto plain = (*signing)->SignPlain(m);
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ((*signing)->Sign(m), *plain) << "message of " << m.size() << " bytes";
    }
  }
}

// The digest kept per thread and the one made anew on each call agree for
// bodies of every length around SHA-256's block, and on every thread, a
// short body after a long one included.
TEST(Signer, Sha256MatchesItsPlainTwin) {
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  // SHA-256 pads with one byte and an 8-byte length: 55 + 9 = 64 still fits one block, while 56
  // spills into a second. The closing 3 follows the full 1 MiB on the same context, which would
  // expose state left over from it.
  const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 1000, 65536, data.size(), 3};
  // An ASSERT that fails in here returns from the lambda only, so the joins below still run.
  auto check = [&] {
    for (size_t n : sizes) {
      unsigned char fast[32], plain[32];
      ASSERT_TRUE(Sha256(std::string_view(data).substr(0, n), fast));
      ASSERT_TRUE(Sha256Plain(std::string_view(data).substr(0, n), plain));
      auto text = [](const unsigned char(&d)[32]) {
        return std::string(reinterpret_cast<const char*>(d), 32);
      };
      EXPECT_EQ(text(fast), text(plain)) << n << " bytes";
    }
  };
  check();
  std::vector<std::thread> threads;
  // Each thread gets its own copy of the lambda, but that copy refers to data and sizes here, so
  // the threads must be joined before the test returns. Each also starts with a digest context of
  // its own.
  for (int i = 0; i < 4; ++i) threads.emplace_back(check);
  for (auto& t : threads) t.join();
}

TEST(Signer, CanonicalStringJoinsTheFourFields) {
  struct Case {
    std::optional<std::string_view> body;
    std::string digest;
  } cases[] = {
      {std::nullopt, kEmptyDigest},
      {"", kEmptyDigest},
      {"abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0"},
  };
  // An absent body and an empty one must give the same string, so the first two cases share a
  // digest.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical({"POST", "/base/v1/ask", c.body}, "1700000000"),
              "POST\n/base/v1/ask\n1700000000\n" + c.digest);
  }
}

TEST(Signer, HeadersCarryAVerifiableDeterministicSignature) {
  Signer sign = FixedClockSigner(KeyOf(FromHex(kSeedHex)));
  const std::string body = "{\"site\":\"a\"}";
  HeaderMap h = sign({"POST", "/io.orvel.wayfern/v1/ask", body});
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h["X-Orvel-Caller"], kCaller);
  EXPECT_EQ(h["X-Orvel-Timestamp"], "1700000000");
  // 64 signature bytes are 512 bits, and at 6 bits a character that takes 86 characters without
  // padding.
  ASSERT_EQ(h["X-Orvel-Signature"].size(), 86u);
  std::string sig;
  ASSERT_TRUE(base64::Decode(h["X-Orvel-Signature"], base64::Padding::kUnpadded, &sig));
  // The last line of this message is the digest of body, so changing body means working it out
  // again.
  EXPECT_TRUE(OpenSslVerifies(FromHex(kPublicHex), sig,
                              "POST\n/io.orvel.wayfern/v1/ask\n1700000000\n"
                              "gMvZrqKj8BNpNUsb7ynrVM1XbTlrVBO2XdZPgXx9dI4"));

  EXPECT_EQ(sign({"POST", "/io.orvel.wayfern/v1/ask", body}), h);
  EXPECT_NE(sign({"POST", "/io.orvel.wayfern/v1/ask", body + " "})["X-Orvel-Signature"],
            h["X-Orvel-Signature"]);
}

TEST(Signer, WallClockTimestampIsTheSignedOne) {
  TempDir dir;
  // Nothing exists at this path yet, so this also covers creating the identity.
  auto sign = NewSigner(dir / "identity");
  ASSERT_TRUE(sign.ok()) << sign.error().message();
  // The signer's clock: time() reads a coarser one, which can still be in
  // the second before.
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = now();
  HeaderMap h = (*sign)({"POST", "/v1/outcomes", std::nullopt});
  int64_t after = now();
  int64_t ts = std::stoll(h["X-Orvel-Timestamp"]);
  // Whole seconds may tick over between the readings: with before at 1700000000, ts and after may
  // both be 1700000001, hence a range and not equality.
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // stoll stops at the first character that is not a digit, so "1700000000x" would pass the range
  // check; converting back catches it.
  EXPECT_EQ(std::to_string(ts), h["X-Orvel-Timestamp"]);
  EXPECT_TRUE(VerifyRequest({"POST", "/v1/outcomes", std::nullopt}, h, ts, 0).ok());
}

// NewSigner is loadIdentity and the Signer of its key: the key in the file
// signs, and loading's errors come out unchanged.
TEST(Signer, NewSignerSignsWithTheIdentityAtThePathAndPassesOnItsErrors) {
  TempDir dir;
  const std::filesystem::path path = std::filesystem::path(dir.path()) / "identity";
  // The temporary stream closes at the end of this statement, so the key is on disk before
  // NewSigner reads it.
  std::ofstream(path) << B64(FromHex(kSeedHex));
  auto sign = NewSigner(path);
  ASSERT_TRUE(sign.ok()) << sign.error().message();
  EXPECT_EQ((*sign)({"GET", "/", std::nullopt})["X-Orvel-Caller"], kCaller);

  // An empty path, and one whose parent directory does not exist.
  for (const std::string& bad : {std::string(), (std::filesystem::path(dir.path()) / "absent" / "identity").string()}) {
    auto failed = NewSigner(bad);
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_EQ(failed.error().message(), loadIdentity(bad).error().message());
  }
}

TEST(Signer, KeyWithMismatchedHalvesSignsButDoesNotVerify) {
  // The 64 bytes are one key's seed followed by another key's public half. The signature comes
  // from the seed while the caller header shows the loaded half, so the two disagree.
  Signer sign = FixedClockSigner(KeyOf(FromHex(kSeedHex) + FromHex(kOtherPublicHex)));
  HeaderMap h = sign({"POST", "/v1/ask", "{}"});
  EXPECT_EQ(h["X-Orvel-Caller"], B64(FromHex(kOtherPublicHex), base64::Padding::kUnpadded));
  EXPECT_EQ(VerifyRequest({"POST", "/v1/ask", "{}"}, h, kNow, 0).message(), "bad signature");
}

TEST(Signer, ManyThreadsSignAtOnce) {
  Signer sign = FixedClockSigner(KeyOf(FromHex(kSeedHex)));
  constexpr int kThreads = 8, kCalls = 25;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of failures, which is never resized, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Bodies differ across all 200 calls, such as "3/17", so a signature mixed up between
        // threads fails verification.
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        Error err = VerifyRequest({"POST", "/v1/ask", body}, sign({"POST", "/v1/ask", body}), kNow, 0);
        if (err) failures[t] += body + ": " + err.message() + "\n";
      }
    });
  }
  // The joins come first: only then may this thread read what the others wrote.
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace wayfern::backend
