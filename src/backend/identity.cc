#include "backend/identity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "backend/crypto.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/strings.h"
#include "json/json.h"

namespace wayfern::backend {
namespace {

using crypto::CryptoError;

// An identity file is at most 64 KiB: the file as written is 176 bytes, and
// key text with generous white space around it stays far below.
constexpr size_t kMaxIdentityFile = size_t{64} << 10;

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
Result<PrivateKey> ExpandSeed(std::string_view seed) {
  crypto::PkeyPtr pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, crypto::Bytes(seed), seed.size()));
  PrivateKey key;
  size_t public_size = kPublicKeySize;
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.bytes.data() + kSeedSize, &public_size) != 1) {
    return CryptoError("expand seed");
  }
  memcpy(key.bytes.data(), seed.data(), kSeedSize);
  return key;
}

// The identity file as written: 176 bytes, indented by two spaces, with a
// final line feed.
Secret IdentityFile(const PrivateKey& key) {
  Secret private_text;
  private_text.bytes = base64::Encode({reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()},
                                      base64::Padding::kPadded);
  Secret file;
  file.bytes.reserve(176);
  file.bytes += "{\n  \"private_key\": \"";
  file.bytes += private_text.bytes;
  file.bytes += "\",\n  \"public_key\": \"";
  file.bytes += base64::Encode(key.public_key(), base64::Padding::kPadded);
  file.bytes += "\"\n}\n";
  return file;
}

enum class OnMissing { kCreate, kFail };

Result<PrivateKey> Load(const std::string& path, OnMissing on_missing);

// Generates a key and stores it as a new identity file at `path`. When a
// file has appeared there in the meantime, that file's key is loaded instead.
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

Result<PrivateKey> Load(const std::string& path, OnMissing on_missing) {
  if (path.empty()) return Error::New("managed adapter: --identity is required (the daemon supplies it)");
  Secret content;
  if (Error err = ReadFile(path, kMaxIdentityFile, &content.bytes)) {
    if (err.Is(ErrNotExist()) && on_missing == OnMissing::kCreate) return createIdentity(path);
    return Error::Wrap("managed adapter: read identity " + path + ": ", err);
  }
  std::string prefix = "managed adapter: identity " + path + ": ";
  Secret private_key;
  const json::Field fields[] = {{"private_key", json::Field::Type::kString, &private_key.bytes}};
  if (json::DecodeRecord(content.bytes, fields).ok() && !private_key.bytes.empty()) {
    auto decoded = decodeKey(private_key.bytes);
    if (!decoded.ok()) return Error::Wrap(prefix + "private_key: ", decoded.error());
    return toPrivateKey(*decoded, path);
  }
  // Anything else is read as bare key text: content that is not JSON, JSON
  // that is not an object, and a private_key that is missing, empty, null or
  // not a string.
  auto decoded = decodeKey(content.bytes);
  if (!decoded.ok()) return Error::Wrap(prefix, decoded.error());
  return toPrivateKey(*decoded, path);
}

}  // namespace

Secret::~Secret() { OPENSSL_cleanse(bytes.data(), bytes.capacity()); }

PrivateKey::~PrivateKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::string_view PrivateKey::seed() const { return {reinterpret_cast<const char*>(bytes.data()), kSeedSize}; }

std::string_view PrivateKey::public_key() const {
  return {reinterpret_cast<const char*>(bytes.data()) + kSeedSize, kPublicKeySize};
}

Result<PrivateKey> loadIdentity(const std::string& path) { return Load(path, OnMissing::kCreate); }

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
  if (b.size() == kSeedSize + kPublicKeySize) {
    // Taken as it is: the second half is not checked against the first.
    PrivateKey key;
    memcpy(key.bytes.data(), b.data(), b.size());
    return key;
  }
  return Error::New("managed adapter: identity " + path + ": unexpected key length " +
                    std::to_string(b.size()));
}

}  // namespace wayfern::backend
