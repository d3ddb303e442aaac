#include "backend/signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backend/signer_internal.h"
#include "base/base64.h"
#include "support/temp_dir.h"

namespace wayfern::backend {
namespace {

namespace fs = std::filesystem;
using detail::Secret;
using testing::ReadFileOrEmpty;
using testing::TempDir;
using testing::WriteFileOrDie;

// RFC 8032, section 7.1, test 1; and the public key of test 2, a valid point
// that is not test 1's.
constexpr char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kEmptySignatureHex[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
    "d25bf5f0595bbe24655141438e7a100b";
constexpr char kOtherPublicHex[] = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

constexpr char kSeedPadded[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr char kSeedUnpadded[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr char kCaller[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo";

// SHA-256 of zero bytes, unpadded base64.
constexpr char kEmptyDigest[] = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
constexpr int64_t kNow = 1700000000;

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string B64(std::string_view bytes, base64::Padding p = base64::Padding::kPadded) {
  return base64::Encode(bytes, p);
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

detail::PrivateKey KeyOf(std::string_view bytes) {
  Secret s;
  s.bytes = bytes;
  auto key = detail::toPrivateKey(s, "test");
  EXPECT_TRUE(key.ok()) << key.error().message();
  return *key;
}

Signer FixedClockSigner(const detail::PrivateKey& key) {
  auto signer = detail::newSigner(key, [] { return kNow; });
  EXPECT_TRUE(signer.ok()) << signer.error().message();
  return *signer;
}

std::string CallerOf(const Signer& sign) { return sign("GET", "/", std::nullopt)["X-Orvel-Caller"]; }

// Verifies with the crypto library directly, over a string to sign that the
// test writes out itself.
bool OpenSslVerifies(std::string_view public_key, std::string_view sig, std::string_view message) {
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(public_key), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, u(sig), sig.size(), u(message), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(IdentityFile, FirstStartWritesItWholeAndLaterStartsReadIt) {
  TempDir dir;
  fs::path path = dir / "identity.json";
  auto first = NewSigner(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::string caller = CallerOf(*first);

  std::string file = ReadFileOrEmpty(path);
  EXPECT_EQ(file.size(), 176u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(file, m,
                               std::regex("\\{\n  \"private_key\": \"([A-Za-z0-9+/]{86}==)\",\n"
                                          "  \"public_key\": \"([A-Za-z0-9+/]{43}=)\"\n\\}\n")))
      << file;
  EXPECT_EQ(m[2].str(), caller + "=");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"identity.json"});

  // The stored key is a seed and the public key that seed expands to.
  auto stored = detail::decodeKey(m[1].str());
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->bytes.size(), 64u);
  EXPECT_EQ(B64(KeyOf(stored->bytes.substr(0, 32)).public_key()), m[2].str());

  auto second = NewSigner(path);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(CallerOf(*second), caller);
  EXPECT_EQ(ReadFileOrEmpty(path), file);
}

TEST(IdentityFile, LoadsEachAcceptedFormAndNamesEachFault) {
  enum Setup { kFile, kDirectory, kMissingParent, kEmptyPath };
  std::string key64 = FromHex(kSeedHex) + FromHex(kPublicHex);
  std::string mismatched = FromHex(kSeedHex) + FromHex(kOtherPublicHex);
  const std::string kNotBase64 = "managed adapter: identity {p}: not valid base64 or hex";
  struct Case {
    std::string name;
    Setup setup;
    std::string content;
    std::string want_error;  // "{p}" stands for the path
    std::string want_caller;
  } cases[] = {
      {"empty path", kEmptyPath, "", "managed adapter: --identity is required (the daemon supplies it)", ""},
      {"missing parent", kMissingParent, "",
       "managed adapter: persist identity {p}: create: No such file or directory", ""},
      {"directory", kDirectory, "", "managed adapter: read identity {p}: not a regular file", ""},
      {"empty file", kFile, "", "managed adapter: identity {p}: unexpected key length 0", ""},
      {"white space", kFile, " \t\r\n\xc2\xa0\n", "managed adapter: identity {p}: unexpected key length 0",
       ""},
      {"null", kFile, "null", "managed adapter: identity {p}: unexpected key length 3", ""},
      {"seed padded", kFile, std::string("{\"private_key\": \"") + kSeedPadded + "\"}", "", kCaller},
      {"seed unpadded, any case, public_key ignored", kFile,
       std::string("{\"Private_KEY\":\"") + kSeedUnpadded + "\",\"public_key\":\"" +
           B64(FromHex(kOtherPublicHex)) + "\"}",
       "", kCaller},
      {"64-byte key", kFile, "{\n  \"private_key\": \"" + B64(key64) + "\"\n}\n", "", kCaller},
      {"bare seed and a line feed", kFile, std::string(kSeedPadded) + "\n", "", kCaller},
      {"bare seed in white space", kFile, std::string(" \t\r\n") + kSeedUnpadded + "\r\n\xe3\x80\x80", "",
       kCaller},
      {"bare key broken over lines", kFile, B64(key64).insert(40, "\r\n").insert(20, "\n"), "", kCaller},
      {"halves that do not match", kFile, B64(mismatched), "",
       B64(FromHex(kOtherPublicHex), base64::Padding::kUnpadded)},
      {"private_key not base64", kFile, "{\"private_key\": \"not*base64\"}",
       "managed adapter: identity {p}: private_key: not valid base64 or hex", ""},
      {"private_key only white space", kFile, "{\"private_key\": \" \\n \"}",
       "managed adapter: identity {p}: unexpected key length 0", ""},
      {"only public_key", kFile, "{\"public_key\": \"" + B64(FromHex(kPublicHex)) + "\"}", kNotBase64, ""},
      {"empty private_key", kFile, "{\"private_key\": \"\"}", kNotBase64, ""},
      {"null private_key", kFile, "{\"private_key\": null}", kNotBase64, ""},
      {"number private_key", kFile, "{\"private_key\": 42}", kNotBase64, ""},
      {"array", kFile, std::string("[\"") + kSeedPadded + "\"]", kNotBase64, ""},
      {"hex is not read as hex", kFile, kSeedHex, "managed adapter: identity {p}: unexpected key length 48",
       ""},
      {"bare seed padded to 64 KiB", kFile, std::string(kSeedPadded) + std::string((64 << 10) - 44, '\n'), "",
       kCaller},
      {"one byte over 64 KiB", kFile, std::string(kSeedPadded) + std::string((64 << 10) - 43, '\n'),
       "managed adapter: read identity {p}: file too large", ""},
      {"33 bytes", kFile, "{\"private_key\": \"" + B64(key64.substr(0, 33)) + "\"}",
       "managed adapter: identity {p}: unexpected key length 33", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir / "identity";
    switch (c.setup) {
      case kFile: WriteFileOrDie(path, c.content); break;
      case kDirectory: fs::create_directory(path); break;
      case kMissingParent: path = dir / "absent/identity"; break;
      case kEmptyPath: path.clear(); break;
    }
    auto signer = NewSigner(path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(signer.ok()) << signer.error().message();
      EXPECT_EQ(CallerOf(*signer), c.want_caller);
    } else {
      ASSERT_FALSE(signer.ok());
      EXPECT_EQ(signer.error().message(),
                std::regex_replace(c.want_error, std::regex("\\{p\\}"), path.string()));
    }
    // A file that is there is only ever read.
    if (c.setup == kFile) {
      EXPECT_EQ(ReadFileOrEmpty(path), c.content);
    }
    if (c.setup == kMissingParent) {
      EXPECT_FALSE(fs::exists(path.parent_path()));
    }
  }
}

TEST(IdentityFile, PlantedSymbolicLinkIsNeverWrittenThrough) {
  TempDir dir;
  fs::path path = dir / "identity", target = dir / "elsewhere";
  fs::create_symlink(target, path);
  auto signer = NewSigner(path);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error().message(),
            "managed adapter: read identity " + path.string() + ": open: No such file or directory");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"identity"});
}

// Children released at once by closing the "go" pipe all find the path
// missing; each must end up with the one identity that was stored.
TEST(IdentityFile, RacingFirstStartsShareOneIdentity) {
  constexpr int kRounds = 5, kChildren = 4;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    fs::path path = dir / "identity.json";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kChildren; ++i) {
      int result[2];
      ASSERT_EQ(pipe(result), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        close(result[0]);
        char c;
        while (read(go[0], &c, 1) < 0) {
        }
        auto signer = NewSigner(path);
        std::string out = signer.ok() ? CallerOf(*signer) : "error: " + signer.error().message();
        ssize_t written = write(result[1], out.data(), out.size());
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
      }
      close(result[1]);
      children.emplace_back(pid, result[0]);
    }
    close(go[0]);
    close(go[1]);

    std::vector<std::string> callers;
    for (auto [pid, fd] : children) {
      std::string out;
      char buf[256];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      }
      close(fd);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      callers.push_back(out);
    }
    auto stored = NewSigner(path);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    for (const auto& caller : callers) EXPECT_EQ(caller, CallerOf(*stored)) << "round " << round;
    EXPECT_EQ(ReadFileOrEmpty(path).size(), 176u);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"identity.json"});
  }
}

TEST(Signer, Rfc8032Vector1) {
  detail::PrivateKey key = KeyOf(FromHex(kSeedHex));
  EXPECT_EQ(key.seed(), FromHex(kSeedHex));
  EXPECT_EQ(key.public_key(), FromHex(kPublicHex));
  auto signing = detail::SigningKey::Make(key);
  ASSERT_TRUE(signing.ok());
  EXPECT_EQ((*signing)->caller(), kCaller);
  auto sig = (*signing)->Sign("");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(*sig, FromHex(kEmptySignatureHex));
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
  for (const auto& c : cases) {
    EXPECT_EQ(detail::canonical("POST", "/base/v1/ask", "1700000000", c.body),
              "POST\n/base/v1/ask\n1700000000\n" + c.digest);
  }
}

TEST(Signer, HeadersCarryAVerifiableDeterministicSignature) {
  Signer sign = FixedClockSigner(KeyOf(FromHex(kSeedHex)));
  const std::string body = "{\"site\":\"a\"}";
  HeaderMap h = sign("POST", "/io.orvel.wayfern/v1/ask", body);
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h["X-Orvel-Caller"], kCaller);
  EXPECT_EQ(h["X-Orvel-Timestamp"], "1700000000");
  ASSERT_EQ(h["X-Orvel-Signature"].size(), 86u);
  std::string sig;
  ASSERT_TRUE(base64::Decode(h["X-Orvel-Signature"], base64::Padding::kUnpadded, &sig));
  EXPECT_TRUE(OpenSslVerifies(FromHex(kPublicHex), sig,
                              "POST\n/io.orvel.wayfern/v1/ask\n1700000000\n"
                              "gMvZrqKj8BNpNUsb7ynrVM1XbTlrVBO2XdZPgXx9dI4"));

  EXPECT_EQ(sign("POST", "/io.orvel.wayfern/v1/ask", body), h);
  EXPECT_NE(sign("POST", "/io.orvel.wayfern/v1/ask", body + " ")["X-Orvel-Signature"],
            h["X-Orvel-Signature"]);
}

TEST(Signer, WallClockTimestampIsTheSignedOne) {
  TempDir dir;
  auto sign = NewSigner(dir / "identity");
  ASSERT_TRUE(sign.ok()) << sign.error().message();
  int64_t before = time(nullptr);
  HeaderMap h = (*sign)("POST", "/v1/outcomes", std::nullopt);
  int64_t after = time(nullptr);
  int64_t ts = std::stoll(h["X-Orvel-Timestamp"]);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(std::to_string(ts), h["X-Orvel-Timestamp"]);
  EXPECT_TRUE(VerifyRequest("POST", "/v1/outcomes", std::nullopt, h, ts, 0).ok());
}

TEST(Signer, KeyWithMismatchedHalvesSignsButDoesNotVerify) {
  Signer sign = FixedClockSigner(KeyOf(FromHex(kSeedHex) + FromHex(kOtherPublicHex)));
  HeaderMap h = sign("POST", "/v1/ask", "{}");
  EXPECT_EQ(h["X-Orvel-Caller"], B64(FromHex(kOtherPublicHex), base64::Padding::kUnpadded));
  EXPECT_EQ(VerifyRequest("POST", "/v1/ask", "{}", h, kNow, 0).message(), "bad signature");
}

TEST(Signer, ManyThreadsSignAtOnce) {
  Signer sign = FixedClockSigner(KeyOf(FromHex(kSeedHex)));
  constexpr int kThreads = 8, kCalls = 25;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        Error err = VerifyRequest("POST", "/v1/ask", body, sign("POST", "/v1/ask", body), kNow, 0);
        if (err) failures[t] += body + ": " + err.message() + "\n";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(VerifyRequest, RejectsEachFault) {
  Signer sign = FixedClockSigner(KeyOf(FromHex(kSeedHex)));
  Signer other = FixedClockSigner(KeyOf(FromHex(kSeedHex).replace(0, 1, "x")));
  struct Request {
    std::string method = "POST", path = "/v1/ask";
    std::optional<std::string> body = "{}";
    HeaderMap headers;
    int64_t now = kNow;
  };
  const HeaderMap good = sign("POST", "/v1/ask", "{}");
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    std::string want;
  } cases[] = {
      {"unchanged", [](Request&) {}, ""},
      {"at the edge of the skew", [](Request& r) { r.now += 30; }, ""},
      {"no caller", [](Request& r) { r.headers.erase("X-Orvel-Caller"); }, "missing X-Orvel-Caller header"},
      {"no timestamp", [](Request& r) { r.headers.erase("X-Orvel-Timestamp"); },
       "missing X-Orvel-Timestamp header"},
      {"no signature", [](Request& r) { r.headers.erase("X-Orvel-Signature"); },
       "missing X-Orvel-Signature header"},
      {"padded caller", [](Request& r) { r.headers["X-Orvel-Caller"] += "="; }, "bad X-Orvel-Caller header"},
      {"short caller", [](Request& r) { r.headers["X-Orvel-Caller"] = "AAAA"; }, "bad X-Orvel-Caller header"},
      {"leading zero", [](Request& r) { r.headers["X-Orvel-Timestamp"] = "01700000000"; },
       "bad X-Orvel-Timestamp header"},
      {"not decimal", [](Request& r) { r.headers["X-Orvel-Timestamp"] = "17e8"; },
       "bad X-Orvel-Timestamp header"},
      {"signed", [](Request& r) { r.headers["X-Orvel-Timestamp"] = "-0"; }, "bad X-Orvel-Timestamp header"},
      {"too late", [](Request& r) { r.now += 31; }, "stale timestamp"},
      {"too early", [](Request& r) { r.now -= 31; }, "stale timestamp"},
      {"short signature", [](Request& r) { r.headers["X-Orvel-Signature"].resize(80); },
       "bad X-Orvel-Signature header"},
      {"other timestamp", [](Request& r) { r.headers["X-Orvel-Timestamp"] = "1700000001"; }, "bad signature"},
      {"other method", [](Request& r) { r.method = "GET"; }, "bad signature"},
      {"other path", [](Request& r) { r.path = "/v1/outcomes"; }, "bad signature"},
      {"no body", [](Request& r) { r.body.reset(); }, "bad signature"},
      {"other body", [](Request& r) { r.body = "{ }"; }, "bad signature"},
      {"other caller",
       [&](Request& r) { r.headers["X-Orvel-Caller"] = other("POST", "/v1/ask", "{}")["X-Orvel-Caller"]; },
       "bad signature"},
  };
  for (const auto& c : cases) {
    Request r;
    r.headers = good;
    c.change(r);
    std::optional<std::string_view> body;
    if (r.body) body = *r.body;
    EXPECT_EQ(VerifyRequest(r.method, r.path, body, r.headers, r.now, 30).message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wayfern::backend
