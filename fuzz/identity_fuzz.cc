// Identity files and key text on arbitrary bytes: the input is decoded as key
// text and loaded as the content of an identity file that exists, so nothing
// is ever created.
//
// Checked: key text is accepted only when, white space trimmed, it is made of
// the base64 alphabet, line breaks and "="; what it decodes to has the length
// its characters carry and encodes back to the same bytes; a loaded identity
// comes from a 32- or 64-byte key.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/identity.h"
#include "base/base64.h"
#include "base/strings.h"
#include "fuzz_util.h"

namespace {

bool IsKeyTextByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\r' || c == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wayfern;
  using namespace wayfern::backend;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = decodeKey(text);
  if (decoded.ok()) {
    size_t alphabet = 0;
    for (char c : TrimSpace(text)) {
      FUZZ_CHECK(IsKeyTextByte(c));
      if (c != '=' && c != '\r' && c != '\n') ++alphabet;
    }
    FUZZ_CHECK(decoded->bytes.size() == alphabet * 6 / 8);
    std::string again;
    FUZZ_CHECK(base64::Decode(base64::Encode(decoded->bytes, base64::Padding::kPadded),
                              base64::Padding::kPadded, &again));
    FUZZ_CHECK(again == decoded->bytes);
    auto key = toPrivateKey(*decoded, "identity.json");
    FUZZ_CHECK(key.ok() == (decoded->bytes.size() == 32 || decoded->bytes.size() == 64));
  }

  static const fuzz::ScratchDir kScratch("wayfern-identity-fuzz");
  static const std::string kPath = kScratch.path() + "/identity.json";
  fuzz::WriteWholeFile(kPath, text);
  auto key = loadIdentity(kPath);
  if (!key.ok()) FUZZ_CHECK(key.error().message().starts_with("managed adapter: identity " + kPath + ": "));
  // The file was there, so it is only read: nothing is created beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(kScratch.path())) ++entries;
  FUZZ_CHECK(entries == 1);
  return 0;
}
