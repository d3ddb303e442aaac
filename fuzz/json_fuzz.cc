// The JSON scanner on arbitrary text. Beyond "no crash", each run checks
// validity against a plain recursive-descent reading of the JSON grammar,
// compaction against a plain byte-by-byte compaction, and that compaction,
// member splitting, record decoding and the string codec agree with one
// another and with validity, and the block scan's vector classifiers agree
// with its scalar one, and each way through the block scan gives the same
// verdict and output as the others and as the split.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "json/block_classify.h"
#include "json/block_scan.h"
#include "json/json.h"

namespace wayfern::json {
namespace {

// The grammar of RFC 8259, read the obvious way. It recurses, so it gives no
// verdict (nullopt) on text nested deeper than kMaxDepth.
class Grammar {
 public:
  static std::optional<bool> Valid(std::string_view s) {
    Grammar g(s);
    g.Space();
    bool ok = g.Value(0) && (g.Space(), g.i_ == s.size());
    if (g.too_deep_) return std::nullopt;
    return ok;
  }

 private:
  static constexpr int kMaxDepth = 256;
  explicit Grammar(std::string_view s) : s_(s) {}

  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Eat(char c) { return At(c) ? (++i_, true) : false; }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool Literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Number() {
    Eat('-');
    if (!Eat('0') && !(i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9' && Digits())) return false;
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;  // any other byte, valid UTF-8 or not, is taken
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) continue;
      if (e != 'u') return false;
      for (int k = 0; k < 4; ++k, ++i_) {
        if (i_ >= s_.size() || !isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
      }
    }
    return false;
  }
  // `[` or `{`, members or elements separated by `,`, then the closer.
  bool Container(int depth, char close, bool keyed) {
    ++i_;
    Space();
    if (Eat(close)) return true;
    for (;;) {
      if (keyed) {
        if (!String()) return false;
        Space();
        if (!Eat(':')) return false;
        Space();
      }
      if (!Value(depth + 1)) return false;
      Space();
      if (Eat(close)) return true;
      if (!Eat(',')) return false;
      Space();
    }
  }
  bool Value(int depth) {
    if (depth > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return Container(depth, '}', true);
      case '[': return Container(depth, ']', false);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  bool too_deep_ = false;
};

// What the app writes never holds <, >, & or U+2028/U+2029 as such.
bool HasNoRawHtmlOrLineSeparators(std::string_view written) {
  return written.find_first_of("<>&") == std::string_view::npos &&
         written.find("\xe2\x80\xa8") == std::string_view::npos &&
         written.find("\xe2\x80\xa9") == std::string_view::npos;
}

// Compaction of a valid text read the obvious way, one byte at a time.
std::string PlainCompact(std::string_view valid) {
  std::string out;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      if (!IsSpace(c)) out.push_back(c);
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    }
    const std::string_view rest = valid.substr(i);
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) {
      out += rest[2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Compact(std::string_view raw) {
  std::string out;
  FUZZ_CHECK(AppendCompact(out, raw).ok());
  FUZZ_CHECK(HasNoRawHtmlOrLineSeparators(out));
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
  FUZZ_CHECK(HasNoRawHtmlOrLineSeparators(token));
  FUZZ_CHECK(Compact(token) == token);
  std::string decoded = DecodeString(token);
  FUZZ_CHECK(fuzz::ValidUtf8(decoded));
  if (fuzz::ValidUtf8(bytes)) FUZZ_CHECK(decoded == bytes);
}

// A valid text's tokens, joined, are the text without its white space; an
// array's elements, joined again, are the array.
void CheckTokensAndElements(std::string_view text, const std::string& compact) {
  std::string joined;
  Tokens tokens(text);
  for (std::string_view t = tokens.Next(); !t.empty(); t = tokens.Next()) joined.append(t);
  FUZZ_CHECK(tokens.Peek() == '\0');
  FUZZ_CHECK(Compact(joined) == compact);
  auto elements = Elements(text);
  FUZZ_CHECK(elements.ok() == (KindOf(compact) == Kind::kArray));
  if (!elements.ok()) return;
  std::string rebuilt = "[";
  for (std::string_view e : *elements) {
    FUZZ_CHECK(Valid(e) && !IsSpace(e.front()) && !IsSpace(e.back()));
    if (rebuilt.size() > 1) rebuilt.push_back(',');
    rebuilt.append(e);
  }
  rebuilt.push_back(']');
  FUZZ_CHECK(Compact(rebuilt) == compact);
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

// The vector classifiers give the scalar one's bits on each 64-byte block the
// scan reads, the last padded with white space as the scan pads it, and on
// the windows at every offset of the input's first KiB.
void CheckClassifiers(std::string_view text) {
  std::string padded(text);
  padded.append(64, ' ');
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif
  auto check = [&](size_t at) {
    [[maybe_unused]] const char* window = padded.data() + at;
    [[maybe_unused]] const block::BlockBits want = block::ClassifyBytes(window);
#ifdef __SSE2__
    FUZZ_CHECK(block::ClassifySse2(window) == want);
#endif
#if defined(__x86_64__) && defined(__GNUC__)
    if (kAvx2) FUZZ_CHECK(block::ClassifyAvx2(window) == want);
#endif
    for (bool carry : {false, true}) {
      bool fast = carry, plain = carry;
      FUZZ_CHECK(block::MarkEscapes(want.backslash, fast) == block::MarkEscapesOneByOne(want.backslash, plain));
      FUZZ_CHECK(fast == plain);
    }
  };
  for (size_t at = 0; at < text.size(); at += 64) check(at);
  for (size_t at = 1; at < std::min<size_t>(text.size(), 1024); ++at) {
    if (at % 64 != 0) check(at);
  }
}

// Every block-scan path this processor has gives the same verdict and the
// same compact text as the byte-by-byte one.
void CheckBlockPaths(std::string_view text, bool valid) {
  std::string want;
  const bool compacted = block::Compact(text, want, SIZE_MAX, block::Path::kBytes);
  FUZZ_CHECK(compacted == valid);
  for (block::Path path : {block::Path::kBytes, block::Path::kSse2, block::Path::kAvx2}) {
    if (!block::Available(path)) continue;
    FUZZ_CHECK(block::Valid(text, path) == valid);
    std::string got;
    FUZZ_CHECK(block::Compact(text, got, SIZE_MAX, path) == valid);
    if (valid) FUZZ_CHECK(got == want);
  }
}

// The one-pass split agrees with compaction and with Members, at the top
// level and inside each object among the top level's values.
void CheckSplit(std::string_view text, bool valid) {
  Split split;
  FUZZ_CHECK(SplitCompact(text, split) == valid);
  if (!valid) return;
  FUZZ_CHECK(split.compact == Compact(text));
  auto children = [&](size_t parent) {
    std::vector<const Split::Member*> out;
    for (const Split::Member& m : split.members) {
      if (m.parent == parent) out.push_back(&m);
    }
    return out;
  };
  auto same = [&](std::string_view object, const std::vector<const Split::Member*>& got) {
    auto members = Members(object);
    FUZZ_CHECK(members.ok());
    FUZZ_CHECK(members->size() == got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      FUZZ_CHECK((*members)[i].key == Split::KeyOf(text, *got[i]));
      FUZZ_CHECK((*members)[i].value == Split::ValueOf(text, *got[i]));
      FUZZ_CHECK(split.CompactOf(*got[i]) == Compact(Split::ValueOf(text, *got[i])));
    }
  };
  const std::vector<const Split::Member*> top = children(Split::kTop);
  size_t size = top.size();
  if (KindOf(split.compact) == Kind::kObject) {
    same(text, top);
    for (size_t i = 0; i < split.members.size(); ++i) {
      if (split.members[i].parent != Split::kTop) continue;
      const std::vector<const Split::Member*> inner = children(i);
      size += inner.size();
      const std::string_view value = Split::ValueOf(text, split.members[i]);
      if (KindOf(value) == Kind::kObject) {
        same(value, inner);
      } else {
        FUZZ_CHECK(inner.empty());
      }
    }
  }
  FUZZ_CHECK(size == split.members.size());

  // Under a member limit the split is the same where it keeps to the limit,
  // and stops as crowded exactly where there are more.
  for (size_t limit : {size_t{0}, split.members.size() / 2, split.members.size()}) {
    Split limited;
    const bool crowded = split.members.size() > limit;
    FUZZ_CHECK(SplitCompact(text, limited, limit) == !crowded);
    FUZZ_CHECK(limited.crowded == crowded);
    if (!crowded) FUZZ_CHECK(limited.members.size() == split.members.size() && limited.compact == split.compact);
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

  CheckClassifiers(text);
  const bool valid = Valid(text);
  if (std::optional<bool> want = Grammar::Valid(text)) FUZZ_CHECK(valid == *want);
  CheckBlockPaths(text, valid);
  CheckSplit(text, valid);
  std::string compact = "x";
  wayfern::Error compact_err = AppendCompact(compact, text);
  FUZZ_CHECK(compact_err.ok() == valid);
  if (!valid) {
    FUZZ_CHECK(compact == "x");  // nothing appended on failure
    FUZZ_CHECK(!Members(text).ok());
    FUZZ_CHECK(!Elements(text).ok());
  }
  bool object_or_null = false;
  if (valid) {
    compact.erase(0, 1);
    FUZZ_CHECK(compact == PlainCompact(text));
    FUZZ_CHECK(Valid(compact));
    FUZZ_CHECK(Compact(compact) == compact);
    FUZZ_CHECK(compact.size() <= text.size() * 6);
    Kind kind = KindOf(compact);
    object_or_null = kind == Kind::kObject || kind == Kind::kNull;
    auto members = Members(text);
    FUZZ_CHECK(members.ok() == object_or_null);
    if (members.ok()) CheckMembers(text, *members);
    CheckTokensAndElements(text, compact);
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
