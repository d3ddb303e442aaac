#include "backend/signer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "backend/signer_internal.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "json/json.h"

namespace wayfern::backend {
namespace {

constexpr size_t kSeedSize = 32;
constexpr size_t kSignatureSize = 64;
// An identity file is at most 64 KiB: the file as written is 176 bytes, and
// key text with generous white space around it stays far below.
constexpr size_t kMaxIdentityFile = size_t{64} << 10;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The crypto library's oldest queued error for `op`; the queue is emptied so
// that it cannot be mistaken for a later failure's.
Error CryptoError(const char* op) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(op) + ": failed");
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error::New(std::string(op) + ": " + text);
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Makes a new directory entry durable; a failure only weakens that, so it is
// ignored.
void SyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Stores `content` as a new file at `path`, which it never replaces.
//
// Two first starts can race (the daemon restarting an app that had just been
// launched), and a crash can stop a write half way. So the bytes go to a
// temporary file in the same directory first, made with O_EXCL and
// O_NOFOLLOW and synced to disk, and then link(2) puts that file at the path
// whole. link fails rather than replace anything there, a file or a planted
// symbolic link: `*exists` is then set, and the caller loads what is there.
Error Persist(const std::string& path, std::string_view content, bool* exists) {
  std::string tmp = path + ".tmp.XXXXXX";
  // mkostemp opens with O_CREAT | O_EXCL and mode 600, under a fresh name.
  int fd = mkostemp(tmp.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SystemError("create", errno);
  Error err = WriteAll(fd, content);
  if (!err && fsync(fd) != 0) err = SystemError("sync", errno);
  close(fd);
  if (!err && link(tmp.c_str(), path.c_str()) != 0) {
    *exists = errno == EEXIST;
    err = SystemError("link", errno);
  }
  unlink(tmp.c_str());
  if (!err) SyncDirectoryOf(path);
  return err;
}

// The seed followed by the public key that RFC 8032 derives from it.
Result<detail::PrivateKey> ExpandSeed(std::string_view seed) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  detail::PrivateKey key;
  size_t public_size = kSeedSize;
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.bytes.data() + kSeedSize, &public_size) != 1) {
    return CryptoError("expand seed");
  }
  memcpy(key.bytes.data(), seed.data(), kSeedSize);
  return key;
}

// The identity file as written: 176 bytes, indented by two spaces, with a
// final line feed.
detail::Secret IdentityFile(const detail::PrivateKey& key) {
  detail::Secret private_text;
  private_text.bytes = base64::Encode({reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()},
                                      base64::Padding::kPadded);
  detail::Secret file;
  file.bytes.reserve(176);
  file.bytes += "{\n  \"private_key\": \"";
  file.bytes += private_text.bytes;
  file.bytes += "\",\n  \"public_key\": \"";
  file.bytes += base64::Encode(key.public_key(), base64::Padding::kPadded);
  file.bytes += "\"\n}\n";
  return file;
}

enum class OnMissing { kCreate, kFail };

Result<detail::PrivateKey> Load(const std::string& path, OnMissing on_missing) {
  if (path.empty()) return Error::New("managed adapter: --identity is required (the daemon supplies it)");
  detail::Secret content;
  if (Error err = ReadFile(path, kMaxIdentityFile, &content.bytes)) {
    if (err.Is(ErrNotExist()) && on_missing == OnMissing::kCreate) return detail::createIdentity(path);
    return Error::Wrap("managed adapter: read identity " + path + ": ", err);
  }
  std::string prefix = "managed adapter: identity " + path + ": ";
  detail::Secret private_key;
  const json::Field fields[] = {{"private_key", json::Field::Type::kString, &private_key.bytes}};
  if (json::DecodeRecord(content.bytes, fields).ok() && !private_key.bytes.empty()) {
    auto decoded = detail::decodeKey(private_key.bytes);
    if (!decoded.ok()) return Error::Wrap(prefix + "private_key: ", decoded.error());
    return detail::toPrivateKey(*decoded, path);
  }
  // Anything else is read as bare key text: content that is not JSON, JSON
  // that is not an object, and a private_key that is missing, empty, null or
  // not a string.
  auto decoded = detail::decodeKey(content.bytes);
  if (!decoded.ok()) return Error::Wrap(prefix, decoded.error());
  return detail::toPrivateKey(*decoded, path);
}

// A decimal count of seconds as the Signer writes it: digits only, no
// leading zero.
bool ParseTimestamp(std::string_view text, int64_t* out) {
  // from_chars alone would also take a sign.
  if (text.empty() || text[0] < '0' || text[0] > '9' || (text[0] == '0' && text.size() > 1)) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && *out >= 0;
}

int64_t WallClock() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

Secret::~Secret() { OPENSSL_cleanse(bytes.data(), bytes.capacity()); }

PrivateKey::~PrivateKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::string_view PrivateKey::seed() const { return {reinterpret_cast<const char*>(bytes.data()), kSeedSize}; }

std::string_view PrivateKey::public_key() const {
  return {reinterpret_cast<const char*>(bytes.data()) + kSeedSize, kSeedSize};
}

Result<PrivateKey> loadIdentity(const std::string& path) { return Load(path, OnMissing::kCreate); }

Result<PrivateKey> createIdentity(const std::string& path) {
  Secret seed;
  seed.bytes.resize(kSeedSize);
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(seed.bytes.data()), kSeedSize) != 1) {
    return Error::Wrap("managed adapter: generate identity: ", CryptoError("random seed"));
  }
  auto key = ExpandSeed(seed.bytes);
  if (!key.ok()) return Error::Wrap("managed adapter: generate identity: ", key.error());
  bool exists = false;
  if (Error err = Persist(path, IdentityFile(*key).bytes, &exists)) {
    // Another start got there first: use its identity, never a second one.
    // Whatever is at the path is loaded; nothing there now is an error, not a
    // reason to try again.
    if (exists) return Load(path, OnMissing::kFail);
    return Error::Wrap("managed adapter: persist identity " + path + ": ", err);
  }
  return key;
}

Result<Secret> decodeKey(std::string_view text) {
  text = TrimSpace(text);
  Secret out;
  if (base64::Decode(text, base64::Padding::kPadded, &out.bytes)) return out;
  out.bytes.clear();
  if (base64::Decode(text, base64::Padding::kUnpadded, &out.bytes)) return out;
  return Error::New("not valid base64 or hex");
}

Result<PrivateKey> toPrivateKey(const Secret& decoded, const std::string& path) {
  const std::string& b = decoded.bytes;
  if (b.size() == kSeedSize) {
    auto key = ExpandSeed(b);
    if (!key.ok()) return Error::Wrap("managed adapter: identity " + path + ": ", key.error());
    return key;
  }
  if (b.size() == 2 * kSeedSize) {
    // Taken as it is: the second half is not checked against the first.
    PrivateKey key;
    memcpy(key.bytes.data(), b.data(), b.size());
    return key;
  }
  return Error::New("managed adapter: identity " + path + ": unexpected key length " +
                    std::to_string(b.size()));
}

std::string canonical(std::string_view method, std::string_view path, std::string_view timestamp,
                      std::optional<std::string_view> body) {
  std::string_view b = body.value_or(std::string_view());
  unsigned char digest[32];
  unsigned int digest_size = 0;
  // SHA-256 fails only when the crypto library cannot allocate; the digest
  // field is then empty and the broker refuses that one request.
  if (EVP_Digest(b.data(), b.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) digest_size = 0;
  std::string out;
  out.reserve(method.size() + path.size() + timestamp.size() + 46);
  out.append(method).append("\n").append(path).append("\n").append(timestamp).append("\n");
  out += base64::Encode({reinterpret_cast<const char*>(digest), digest_size}, base64::Padding::kUnpadded);
  return out;
}

Result<std::shared_ptr<const SigningKey>> SigningKey::Make(const PrivateKey& key) {
  // Signing uses the seed alone, so a key whose halves do not match signs
  // for the seed's own public key and fails verification against the caller.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), kSeedSize);
  if (pkey == nullptr) return Error::Wrap("managed adapter: load key: ", CryptoError("ed25519"));
  return std::shared_ptr<const SigningKey>(
      new SigningKey(pkey, base64::Encode(key.public_key(), base64::Padding::kUnpadded)));
}

// EVP_PKEY_free wipes the key material.
SigningKey::~SigningKey() { EVP_PKEY_free(pkey_); }

Result<std::string> SigningKey::Sign(std::string_view message) const {
  // A context per call: the key itself is only read, so threads share it.
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  size_t size = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, Bytes(message),
                     message.size()) != 1 ||
      size != kSignatureSize) {
    return CryptoError("sign");
  }
  return sig;
}

Result<Signer> newSigner(const PrivateKey& key, std::function<int64_t()> now) {
  auto signing = SigningKey::Make(key);
  if (!signing.ok()) return signing.error();
  return Signer([key = std::move(signing).value(), now = std::move(now)](
                    std::string_view method, std::string_view path, std::optional<std::string_view> body) {
    std::string timestamp = std::to_string(now());
    auto sig = key->Sign(canonical(method, path, timestamp, body));
    // Only an allocation failure in the crypto library gets here. The Signer
    // cannot return an error, so the header stays empty and the broker refuses
    // this one request.
    if (!sig.ok()) Log("managed adapter: " + sig.error().message());
    HeaderMap headers;
    headers["X-Orvel-Caller"] = key->caller();
    headers["X-Orvel-Timestamp"] = std::move(timestamp);
    headers["X-Orvel-Signature"] = sig.ok() ? base64::Encode(*sig, base64::Padding::kUnpadded) : "";
    return headers;
  });
}

}  // namespace detail

Result<Signer> NewSigner(const std::string& path) {
  auto key = detail::loadIdentity(path);
  if (!key.ok()) return key.error();
  return detail::newSigner(*key, WallClock);
}

Error VerifyRequest(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                    const HeaderMap& headers, int64_t now_unix, int64_t max_skew_seconds) {
  static const char* const kNames[] = {"X-Orvel-Caller", "X-Orvel-Timestamp", "X-Orvel-Signature"};
  const std::string* values[3];
  for (int i = 0; i < 3; ++i) {
    auto it = headers.find(kNames[i]);
    if (it == headers.end()) return Error::New(std::string("missing ") + kNames[i] + " header");
    values[i] = &it->second;
  }
  const std::string &caller = *values[0], &timestamp = *values[1], &signature = *values[2];

  std::string public_key, sig;
  if (!base64::Decode(caller, base64::Padding::kUnpadded, &public_key) || public_key.size() != kSeedSize) {
    return Error::New("bad X-Orvel-Caller header");
  }
  int64_t ts = 0;
  if (!ParseTimestamp(timestamp, &ts)) return Error::New("bad X-Orvel-Timestamp header");
  // The distance taken in unsigned arithmetic cannot overflow.
  uint64_t distance = ts >= now_unix ? static_cast<uint64_t>(ts) - static_cast<uint64_t>(now_unix)
                                     : static_cast<uint64_t>(now_unix) - static_cast<uint64_t>(ts);
  if (max_skew_seconds < 0 || distance > static_cast<uint64_t>(max_skew_seconds)) {
    return Error::New("stale timestamp");
  }
  if (!base64::Decode(signature, base64::Padding::kUnpadded, &sig) || sig.size() != kSignatureSize) {
    return Error::New("bad X-Orvel-Signature header");
  }
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  if (!pkey) return Error::New("bad X-Orvel-Caller header");
  std::string message = detail::canonical(method, path, timestamp, body);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(message), message.size()) == 1;
  ERR_clear_error();
  return ok ? Error() : Error::New("bad signature");
}

}  // namespace wayfern::backend
