#include "json/json.h"

#include <algorithm>
#include <array>
#include <charconv>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/strings.h"
#include "base/utf8.h"

namespace wayfern::json {
namespace {

constexpr size_t kFail = std::string_view::npos;
// Compaction stopped because its output would pass the size it was given.
constexpr size_t kTooLong = kFail - 1;

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each Scan* function takes the index of the token's first byte and returns
// the index just past it, or kFail.

// Bytes that end a run of plain string content: the closing quote, a
// backslash, and the control characters a string may not hold. Compaction
// also stops at the three HTML characters and at the lead byte of
// U+2028/U+2029.
template <bool kCompact>
constexpr auto kStringStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  if (kCompact) {
    t['<'] = t['>'] = t['&'] = true;
    t[0xe2] = true;
  }
  return t;
}();

// Runs of plain bytes inside strings are the bulk of most texts: they are
// skipped sixteen bytes at a time where the processor has SSE2.
#ifdef __SSE2__
__m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i Equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
#endif

// The index of the first byte in [i, end) that kStringStops marks, or end.
template <bool kCompact>
size_t SkipStringPlain(const char* p, size_t i, size_t end) {
#ifdef __SSE2__
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= end; i += 16) {
    __m128i v = Load16(p + i);
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
    __m128i hit;
    if (kCompact) {
      // Stop bytes that differ in one bit share a test: '"' (22) and '&' (26)
      // are the bytes b with b | 4 == 26, '<' (3c) and '>' (3e) those with
      // b | 2 == 3e.
      __m128i quote_amp = Equal(_mm_or_si128(v, _mm_set1_epi8(4)), '&');
      __m128i angles = Equal(_mm_or_si128(v, _mm_set1_epi8(2)), '>');
      hit = _mm_or_si128(_mm_or_si128(quote_amp, angles), _mm_or_si128(Equal(v, '\\'), Equal(v, '\xe2')));
      hit = _mm_or_si128(hit, control);
    } else {
      hit = _mm_or_si128(_mm_or_si128(Equal(v, '"'), Equal(v, '\\')), control);
    }
    int hits = _mm_movemask_epi8(hit);
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  while (i < end && !kStringStops<kCompact>[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// s[i] is a backslash: returns the index of the escape's last byte, or kFail.
size_t ScanEscape(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (++i >= n) return kFail;
  switch (s[i]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return i;
    case 'u':
      if (i + 4 >= n) return kFail;
      for (size_t k = 1; k <= 4; ++k) {
        if (HexDigitValue(s[i + k]) < 0) return kFail;
      }
      return i + 4;
    default: return kFail;
  }
}

size_t ScanString(std::string_view s, size_t i) {
  const size_t n = s.size();
  for (++i; i < n; ++i) {
    i = SkipStringPlain<false>(s.data(), i, n);
    if (i == n) return kFail;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kFail;
    if ((i = ScanEscape(s, i)) == kFail) return kFail;
  }
  return kFail;
}

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 15]);
  out.push_back(kHex[(cp >> 8) & 15]);
  out.push_back(kHex[(cp >> 4) & 15]);
  out.push_back(kHex[cp & 15]);
}

// U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
bool IsLineSeparatorAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xe2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8;
}

// ScanString for compaction: the string's bytes join the pending run
// s[copied, ...) that the caller copies out later, except that <, >, &,
// U+2028 and U+2029 are written escaped (ending the run there). Returns
// kTooLong, before appending, when the output with the pending run would grow
// past `max`: a string of escapes grows sixfold, and nobody wants more than
// `max` bytes of it.
size_t CompactString(std::string_view s, size_t i, std::string& out, size_t max, size_t& copied) {
  const char* p = s.data();
  const size_t n = s.size();
  auto fits = [&](size_t to, size_t more) { return out.size() + (to - copied) + more <= max; };
  auto flush = [&](size_t to) { out.append(p + copied, to - copied); };
  for (++i; i < n; ++i) {
    i = SkipStringPlain<true>(p, i, n);
    if (i == n) return kFail;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      if (!fits(i + 1, 0)) return kTooLong;
      return i + 1;
    }
    if (c < 0x20) return kFail;
    if (c == '\\') {  // an escape is copied as written
      if ((i = ScanEscape(s, i)) == kFail) return kFail;
      continue;
    }
    if (c == 0xe2) {
      if (!IsLineSeparatorAt(s, i)) continue;
      if (!fits(i, 6)) return kTooLong;
      flush(i);
      AppendUnicodeEscape(out, static_cast<unsigned char>(p[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
      i += 2;
      copied = i + 1;
      continue;
    }
    if (!fits(i, 6)) return kTooLong;
    flush(i);
    out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    copied = i + 1;
  }
  return kFail;
}

size_t ScanDigits(std::string_view s, size_t i) {
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i == start ? kFail : i;
}

size_t ScanNumber(std::string_view s, size_t i) {
  if (s[i] == '-') ++i;
  if (i >= s.size()) return kFail;
  if (s[i] == '0') {
    ++i;
  } else if ((i = ScanDigits(s, i)) == kFail) {
    return kFail;
  }
  if (i < s.size() && s[i] == '.') {
    if ((i = ScanDigits(s, i + 1)) == kFail) return kFail;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if ((i = ScanDigits(s, i)) == kFail) return kFail;
  }
  return i;
}

size_t ScanWord(std::string_view s, size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word ? i + word.size() : kFail;
}

size_t ScanScalar(std::string_view s, size_t i) {
  switch (s[i]) {
    case '"': return ScanString(s, i);
    case 't': return ScanWord(s, i, "true");
    case 'f': return ScanWord(s, i, "false");
    case 'n': return ScanWord(s, i, "null");
    default:
      if (s[i] == '-' || IsDigit(s[i])) return ScanNumber(s, i);
      return kFail;
  }
}

// Where one member of the outermost object lies: its key's token
// [key, key_end) and its value [value, end).
struct MemberSpan {
  size_t key, key_end, value, end;
};

// Scans one value starting at s[i] (no white space before it). On failure
// returns kFail and sets *at to the offending offset. Nesting is kept on a
// heap-allocated stack of open brackets, not on the call stack.
//
// With `members`, the members of an outermost object are noted as they are
// scanned, so that splitting an object costs no second pass.
//
// With kCompact, the value is appended to *out without the white space
// between tokens and with strings as CompactString writes them; on failure
// *out holds a partial copy. The bytes between two gaps of white space (or
// escapes) go out as one run, s[run, ...), not token by token. Once the
// output would hold more than `max` bytes the scan stops with kTooLong,
// having appended no more than `max`.
template <bool kCompact = false>
size_t ScanValue(std::string_view s, size_t i, size_t* at, std::string* out = nullptr, size_t max = kFail,
                 std::vector<MemberSpan>* members = nullptr) {
  std::string open;  // '{' or '[' per level
  auto in_outer_object = [&] { return members != nullptr && open.size() == 1 && open[0] == '{'; };
  auto fail = [&](size_t where) {
    *at = where;
    return kFail;
  };
  size_t run = i;          // kCompact: s[run, ...) is accepted and not yet copied out
  bool too_long = false;  // kCompact: a run did not fit
  auto flush = [&](size_t to) {
    if (out->size() + (to - run) <= max) {
      out->append(s.data() + run, to - run);
    } else {
      too_long = true;
    }
    run = to;
  };
  // SkipSpace that, compacting, copies out the run before the white space
  // and starts the next one after it.
  auto skip = [&](size_t j) {
    size_t k = SkipSpace(s, j);
    if (kCompact && k != j) {
      flush(j);
      run = k;
    }
    return k;
  };
  auto string = [&](size_t j) { return kCompact ? CompactString(s, j, *out, max, run) : ScanString(s, j); };
  // Scans `"key" :` at i (white space allowed around the colon) and returns
  // the index of the member's value.
  auto scan_key = [&](size_t j) -> size_t {
    if (j >= s.size() || s[j] != '"') return fail(j);
    size_t end = string(j);
    if (end == kTooLong) return kTooLong;
    if (end == kFail) return fail(j);
    const size_t key = j;
    j = skip(end);
    if (j >= s.size() || s[j] != ':') return fail(j);
    j = skip(j + 1);
    if (in_outer_object()) members->push_back({key, end, j, 0});
    return j;
  };
  for (;;) {
    // A value starts at i.
    if (kCompact && (too_long || out->size() + (i - run) > max)) return kTooLong;
    if (i >= s.size()) return fail(i);
    char c = s[i];
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      size_t j = skip(i + 1);
      if (j < s.size() && s[j] == close) {
        i = j + 1;
      } else {
        open.push_back(c);
        i = c == '{' ? scan_key(j) : j;
        if (i >= kTooLong) return i;
        continue;
      }
    } else {
      size_t end = c == '"' ? string(i) : ScanScalar(s, i);
      if (end == kTooLong) return kTooLong;
      if (end == kFail) return fail(i);
      i = end;
    }
    // A value ended at i: close containers or move to the next element.
    for (;;) {
      if (open.empty()) {
        if (kCompact) {
          flush(i);
          if (too_long) return kTooLong;
        }
        return i;
      }
      if (in_outer_object() && !members->empty() && members->back().end == 0) members->back().end = i;
      i = skip(i);
      if (i >= s.size()) return fail(i);
      char close = open.back() == '{' ? '}' : ']';
      if (s[i] == close) {
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return fail(i);
      i = skip(i + 1);
      if (open.back() == '{') {
        i = scan_key(i);
        if (i >= kTooLong) return i;
      }
      break;
    }
  }
}

// Scans the whole text as one value with optional white space around it;
// returns the value's [begin, end) or an error. With kCompact the value is
// also appended to *out as ScanValue writes it, partially on failure, and
// ErrTooLarge() ends the scan once *out would pass `max` bytes.
template <bool kCompact = false>
Error ScanText(std::string_view text, size_t* begin, size_t* end, std::string* out = nullptr, size_t max = kFail,
               std::vector<MemberSpan>* members = nullptr) {
  size_t at = 0;
  size_t b = SkipSpace(text, 0);
  size_t e = ScanValue<kCompact>(text, b, &at, out, max, members);
  if (kCompact && (e == kTooLong || (e != kFail && out->size() > max))) return ErrTooLarge();
  if (e != kFail) {
    at = SkipSpace(text, e);
    if (at == text.size()) {
      *begin = b;
      *end = e;
      return Error();
    }
  }
  if (at >= text.size()) return Error::New("unexpected end of JSON input");
  std::string msg = "invalid character ";
  msg += Quote(text.substr(at, 1));
  msg += " at offset ";
  msg += std::to_string(at);
  return Error::New(std::move(msg));
}

std::string_view Trimmed(std::string_view text, size_t b, size_t e) { return text.substr(b, e - b); }

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Error Check(std::string_view text) {
  size_t b, e;
  return ScanText(text, &b, &e);
}

const Error& ErrTooLarge() {
  static const Error* const kErr = new Error(Error::New("json: output exceeds max size"));
  return *kErr;
}

Error AppendCompact(std::string& out, std::string_view raw, size_t max_size) {
  // One pass validates and copies; a failure takes the partial copy back.
  const size_t mark = out.size();
  if (mark > max_size) return ErrTooLarge();
  out.reserve(mark + std::min(raw.size(), max_size - mark));
  size_t b, e;
  if (Error err = ScanText<true>(raw, &b, &e, &out, max_size)) {
    out.resize(mark);
    return err;
  }
  return Error();
}

namespace {

// AppendString, stopping with false (out as it was) once out holds more than
// `max` bytes when kBounded.
template <bool kBounded>
bool AppendStringUpTo(std::string& out, std::string_view s, size_t max) {
  const size_t mark = out.size();
  out.reserve(mark + (kBounded ? std::min(s.size() + 2, max - std::min(max, mark)) : s.size() + 2));
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    if (kBounded && out.size() > max) {
      out.resize(mark);
      return false;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = utf8::Decode(s.substr(i), &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  out.push_back('"');
  if (kBounded && out.size() > max) {
    out.resize(mark);
    return false;
  }
  return true;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { AppendStringUpTo<false>(out, s, 0); }

bool AppendString(std::string& out, std::string_view s, size_t max_size) {
  return AppendStringUpTo<true>(out, s, max_size);
}

std::string DecodeString(std::string_view token) {
  std::string out;
  std::string_view s = token.substr(1, token.size() - 2);
  out.reserve(s.size());
  auto hex4 = [&](size_t at) -> int {  // the 4 hex digits of \uXXXX at s[at], or -1
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = 2; k < 6; ++k) {
      int h = HexDigitValue(s[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      char e = s[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = static_cast<char32_t>(hex4(i));
          i += 6;
          if (cp >= 0xd800 && cp < 0xdc00) {
            int lo = hex4(i);
            if (lo >= 0xdc00 && lo < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + static_cast<char32_t>(lo - 0xdc00);
              i += 6;
            } else {
              cp = 0xfffd;  // a high surrogate without its low half
            }
          }
          utf8::Append(out, cp);  // a lone low surrogate becomes U+FFFD here
          continue;
        }
        default: out.push_back(e); break;  // \" \\ \/
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = utf8::Decode(s.substr(i), &cp);
    if (n == 0) {
      utf8::Append(out, 0xfffd);
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

Kind KindOf(std::string_view raw) {
  switch (raw.empty() ? 'n' : raw[0]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return Kind::kNumber;
  }
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Result<std::vector<Member>> Members(std::string_view text) {
  size_t b, e;
  std::vector<MemberSpan> spans;  // found while the text is checked
  if (Error err = ScanText(text, &b, &e, nullptr, kFail, &spans)) return err;
  std::string_view v = Trimmed(text, b, e);
  std::vector<Member> members;
  Kind kind = KindOf(v);
  if (kind == Kind::kNull) return members;
  if (kind != Kind::kObject) {
    return Error::New(std::string("cannot decode ") + KindName(kind) + " as an object");
  }
  members.reserve(spans.size());
  for (const MemberSpan& m : spans) {
    members.push_back({DecodeString(text.substr(m.key, m.key_end - m.key)), text.substr(m.value, m.end - m.value)});
  }
  return members;
}

Result<int64_t> ParseInt64(std::string_view literal) {
  size_t end = literal.empty() ? kFail : ScanNumber(literal, 0);
  bool integer = end == literal.size() && literal.find_first_of(".eE") == std::string_view::npos;
  int64_t v = 0;
  if (integer) {
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    if (ec == std::errc() && ptr == literal.data() + literal.size()) return v;
  }
  return Error::New("cannot decode number " + std::string(literal) + " as a 64-bit integer");
}

Error DecodeRecord(std::string_view text, std::span<const Field> fields) {
  auto members = Members(text);
  if (!members.ok()) return members.error();
  for (const Member& m : *members) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == m.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (AsciiEqualFold(f.key, m.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    Kind kind = KindOf(m.value);
    if (kind == Kind::kNull && match->type != Field::Type::kRaw) continue;
    auto wrong = [&] {
      return Error::New(std::string("cannot decode ") + KindName(kind) + " into field " +
                        std::string(match->key));
    };
    switch (match->type) {
      case Field::Type::kString:
        if (kind != Kind::kString) return wrong();
        *static_cast<std::string*>(match->target) = DecodeString(m.value);
        break;
      case Field::Type::kInt64: {
        if (kind != Kind::kNumber) return wrong();
        auto n = ParseInt64(m.value);
        if (!n.ok()) return Error::Wrap("field " + std::string(match->key) + ": ", n.error());
        *static_cast<int64_t*>(match->target) = *n;
        break;
      }
      case Field::Type::kRaw: static_cast<std::string*>(match->target)->assign(m.value); break;
    }
  }
  return Error();
}

}  // namespace wayfern::json
