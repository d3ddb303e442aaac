// The JSON scanner on arbitrary text. Beyond "no crash", each run checks
// that validity, compaction, member splitting, record decoding and the
// string codec agree with one another.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "json/json.h"

namespace wayfern::json {
namespace {

std::string Compact(std::string_view raw) {
  std::string out;
  FUZZ_CHECK(AppendCompact(out, raw).ok());
  return out;
}

// A decoded string is text, and encoding it again loses nothing.
void CheckStringToken(std::string_view token) {
  std::string decoded = DecodeString(token);
  FUZZ_CHECK(fuzz::ValidUtf8(decoded));
  std::string again;
  AppendString(again, decoded);
  FUZZ_CHECK(Valid(again));
  FUZZ_CHECK(DecodeString(again) == decoded);
}

// Encoding any bytes gives one valid string that is already compact and
// decodes to the same bytes when they were valid UTF-8.
void CheckEncode(std::string_view bytes) {
  std::string token;
  AppendString(token, bytes);
  FUZZ_CHECK(Valid(token));
  FUZZ_CHECK(Compact(token) == token);
  std::string decoded = DecodeString(token);
  FUZZ_CHECK(fuzz::ValidUtf8(decoded));
  if (fuzz::ValidUtf8(bytes)) FUZZ_CHECK(decoded == bytes);
}

void CheckMembers(std::string_view text, const std::vector<Member>& members) {
  // Rebuilt from its keys and raw values, the object is valid and splits into
  // the same members, byte for byte.
  std::string rebuilt = "{";
  for (const Member& m : members) {
    if (rebuilt.size() > 1) rebuilt.push_back(',');
    AppendString(rebuilt, m.key);
    rebuilt.push_back(':');
    rebuilt.append(m.value);
  }
  rebuilt.push_back('}');
  FUZZ_CHECK(Valid(rebuilt));
  auto again = Members(rebuilt);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->size() == members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    FUZZ_CHECK((*again)[i].key == members[i].key);
    FUZZ_CHECK((*again)[i].value == members[i].value);
  }

  // Compaction keeps the members and their order, compacting each value.
  const std::string compact_text = Compact(text);  // the members below point into it
  auto compacted = Members(compact_text);
  FUZZ_CHECK(compacted.ok());
  FUZZ_CHECK(compacted->size() == members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    FUZZ_CHECK(Valid(m.value));
    FUZZ_CHECK(!m.value.empty() && !IsSpace(m.value.front()) && !IsSpace(m.value.back()));
    FUZZ_CHECK(fuzz::ValidUtf8(m.key));
    FUZZ_CHECK((*compacted)[i].key == m.key);
    FUZZ_CHECK((*compacted)[i].value == Compact(m.value));
    if (KindOf(m.value) == Kind::kString) CheckStringToken(m.value);
  }
}

// Record decoding accepts what the scanner accepts, for an object or null,
// and its targets hold text and raw values.
void CheckRecord(std::string_view text, bool valid, bool object_or_null) {
  std::string any_raw, str, raw;
  int64_t num = 0;
  using T = Field::Type;
  const std::array<Field, 1> raw_only = {{{"a", T::kRaw, &any_raw}}};
  Error err = DecodeRecord(text, raw_only);
  FUZZ_CHECK(err.ok() == (valid && object_or_null));
  if (err.ok() && !any_raw.empty()) FUZZ_CHECK(Valid(any_raw));

  const std::array<Field, 3> typed = {
      {{"s", T::kString, &str}, {"n", T::kInt64, &num}, {"r", T::kRaw, &raw}}};
  if (DecodeRecord(text, typed).ok()) {
    FUZZ_CHECK(valid && object_or_null);
    FUZZ_CHECK(fuzz::ValidUtf8(str));
    if (!raw.empty()) FUZZ_CHECK(Valid(raw));
  }
}

}  // namespace
}  // namespace wayfern::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wayfern::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool valid = Valid(text);
  std::string compact = "x";
  wayfern::Error compact_err = AppendCompact(compact, text);
  FUZZ_CHECK(compact_err.ok() == valid);
  if (!valid) {
    FUZZ_CHECK(compact == "x");  // nothing appended on failure
    FUZZ_CHECK(!Members(text).ok());
  }
  bool object_or_null = false;
  if (valid) {
    compact.erase(0, 1);
    FUZZ_CHECK(Valid(compact));
    FUZZ_CHECK(Compact(compact) == compact);
    FUZZ_CHECK(compact.size() <= text.size() * 6);
    Kind kind = KindOf(compact);
    object_or_null = kind == Kind::kObject || kind == Kind::kNull;
    auto members = Members(text);
    FUZZ_CHECK(members.ok() == object_or_null);
    if (members.ok()) CheckMembers(text, *members);
    if (kind == Kind::kString) CheckStringToken(compact);
    if (kind == Kind::kNumber) {
      auto n = ParseInt64(compact);
      if (n.ok()) FUZZ_CHECK(compact.find_first_of(".eE") == std::string::npos);
    }
  }
  CheckRecord(text, valid, object_or_null);

  // The input as the inside of a string.
  std::string quoted = "\"";
  quoted.append(text);
  quoted.push_back('"');
  if (Valid(quoted)) CheckStringToken(quoted);
  CheckEncode(text);
  return 0;
}
