#include "json/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/strings.h"
#include "base/utf8.h"
#include "json/block_classify.h"

namespace wayfern::json {
namespace {

constexpr size_t kFail = std::string_view::npos;

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each Scan* function takes the index of the token's first byte and returns
// the index just past it, or kFail.

// Bytes that end a run of plain string content: the closing quote, a
// backslash, and the control characters a string may not hold.
constexpr auto kStringStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Runs of plain bytes inside strings are the bulk of most texts: they are
// skipped sixteen bytes at a time where the processor has SSE2.
#ifdef __SSE2__
__m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i Equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
#endif

// The index of the first byte in [i, end) that kStringStops marks, or end.
size_t SkipStringPlain(const char* p, size_t i, size_t end) {
#ifdef __SSE2__
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= end; i += 16) {
    __m128i v = Load16(p + i);
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
    __m128i hit = _mm_or_si128(_mm_or_si128(Equal(v, '"'), Equal(v, '\\')), control);
    int hits = _mm_movemask_epi8(hit);
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  while (i < end && !kStringStops[static_cast<unsigned char>(p[i])]) ++i;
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
    i = SkipStringPlain(s.data(), i, n);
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

template <size_t kN>
size_t ScanWord(std::string_view s, size_t i, const char (&word)[kN]) {
  constexpr size_t kLen = kN - 1;
  return s.size() - i >= kLen && memcmp(s.data() + i, word, kLen) == 0 ? i + kLen : kFail;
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
size_t ScanValue(std::string_view s, size_t i, size_t* at, std::vector<MemberSpan>* members = nullptr) {
  std::string open;  // '{' or '[' per level
  auto in_outer_object = [&] { return members != nullptr && open.size() == 1 && open[0] == '{'; };
  auto fail = [&](size_t where) {
    *at = where;
    return kFail;
  };
  // Scans `"key" :` at i (white space allowed around the colon) and returns
  // the index of the member's value.
  auto scan_key = [&](size_t j) -> size_t {
    if (j >= s.size() || s[j] != '"') return fail(j);
    size_t end = ScanString(s, j);
    if (end == kFail) return fail(j);
    const size_t key = j;
    j = SkipSpace(s, end);
    if (j >= s.size() || s[j] != ':') return fail(j);
    j = SkipSpace(s, j + 1);
    if (in_outer_object()) members->push_back({key, end, j, 0});
    return j;
  };
  for (;;) {
    // A value starts at i.
    if (i >= s.size()) return fail(i);
    char c = s[i];
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      size_t j = SkipSpace(s, i + 1);
      if (j < s.size() && s[j] == close) {
        i = j + 1;
      } else {
        open.push_back(c);
        i = c == '{' ? scan_key(j) : j;
        if (i == kFail) return kFail;
        continue;
      }
    } else {
      size_t end = ScanScalar(s, i);
      if (end == kFail) return fail(i);
      i = end;
    }
    // A value ended at i: close containers or move to the next element.
    for (;;) {
      if (open.empty()) return i;
      if (in_outer_object() && !members->empty() && members->back().end == 0) members->back().end = i;
      i = SkipSpace(s, i);
      if (i >= s.size()) return fail(i);
      char close = open.back() == '{' ? '}' : ']';
      if (s[i] == close) {
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return fail(i);
      i = SkipSpace(s, i + 1);
      if (open.back() == '{') {
        i = scan_key(i);
        if (i == kFail) return kFail;
      }
      break;
    }
  }
}

// Scans the whole text as one value with optional white space around it;
// returns the value's [begin, end) or an error.
Error ScanText(std::string_view text, size_t* begin, size_t* end, std::vector<MemberSpan>* members = nullptr) {
  size_t at = 0;
  size_t b = SkipSpace(text, 0);
  size_t e = ScanValue(text, b, &at, members);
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

// The block scan: the fast way through a whole text, for Check and
// AppendCompact. It reads the text 64 bytes at a time. One bit per byte marks
// each class of byte it cares about; which bytes lie inside strings, where
// tokens start and which bytes compaction changes all follow from those bits
// by arithmetic on whole words, and only the bytes that matter (tokens,
// escapes, control characters and the bytes compaction changes) are visited
// one by one. It says only whether a text is valid; the scan above, ScanText,
// says where and why one is not.
//
// The classifiers that turn a block into those bits are in block_classify.h.
using block::BlockBits;
#ifdef __SSE2__
using block::ClassifySse2;
#else
using block::ClassifyBytes;
#endif
#if defined(__x86_64__) && defined(__GNUC__)
using block::ClassifyAvx2;
#endif

// Bit k of the result is the parity of bits 0..k of x.
uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
bool IsLineSeparatorAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xe2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8;
}

// The bytes that continue a number or a literal: anything but white space,
// control characters, quotes and structure.
constexpr auto kScalarBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 256; ++c) t[c] = true;
  for (unsigned char c : std::string_view("\"{}[]:,")) t[c] = false;
  return t;
}();
bool IsScalarByte(char c) { return kScalarBytes[static_cast<unsigned char>(c)]; }

// What the block scan expects of the next token.
enum class Expect : uint8_t {
  kValue,         // any value
  kValueOrClose,  // just after '[': a value or ']'
  kKeyOrClose,    // just after '{': a key or '}'
  kKey,           // after ',' in an object
  kColon,         // after a key
  kNext,          // after a value: ',' or a closer, or the end at the top level
};

// True when `text` is one valid JSON value with optional white space around
// it. With `out`, the value is appended to it as AppendCompact writes it, and
// false comes also once `out` would hold more than `max` bytes; on false
// `out` holds a partial copy that the caller cuts back.
template <BlockBits (*classify)(const char*)>
[[gnu::always_inline]] inline bool ScanBlocks(std::string_view text, std::string* out, size_t max) {
  const char* p = text.data();
  const size_t n = text.size();
  if (out != nullptr) out->reserve(std::min(max, out->size() + n));
  size_t run = 0;  // compacting: text[run, ...) is accepted and not yet copied out
  // Copies the pending run up to `to`, if it fits with `more` bytes after it.
  auto copy_run = [&](size_t to, size_t more) {
    assert(to >= run);
    if (out->size() + (to - run) + more > max) return false;
    out->append(p + run, to - run);
    return true;
  };
  std::string open;  // '{' or '[' per level
  Expect expect = Expect::kValue;
  // A token at `at`; false when it cannot come here.
  auto token = [&](size_t at) {
    const char c = p[at];
    switch (expect) {
      case Expect::kColon:
        if (c != ':') return false;
        expect = Expect::kValue;
        return true;
      case Expect::kKeyOrClose:
        if (c == '}') break;
        [[fallthrough]];
      case Expect::kKey:
        if (c != '"') return false;
        expect = Expect::kColon;
        return true;
      case Expect::kNext:
        if (open.empty()) return false;
        if (c == ',') {
          expect = open.back() == '{' ? Expect::kKey : Expect::kValue;
          return true;
        }
        break;
      case Expect::kValueOrClose:
        if (c == ']') break;
        [[fallthrough]];
      case Expect::kValue:
        if (c == '{' || c == '[') {
          open.push_back(c);
          expect = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
          return true;
        }
        if (c != '"') {
          const size_t end = ScanScalar(text, at);
          if (end == kFail || (end < n && IsScalarByte(p[end]))) return false;
        }
        expect = Expect::kNext;
        return true;
    }
    // A closer, where one may come.
    if (open.empty() || c != (open.back() == '{' ? '}' : ']')) return false;
    open.pop_back();
    expect = Expect::kNext;
    return true;
  };

  bool first_escaped = false;  // the block starts with the byte after an escape's backslash
  uint64_t inside = 0;         // all ones when the block starts inside a string
  uint64_t scalar_before = 0;  // 1 when the byte before the block continues a number or literal
  for (size_t base = 0; base < n; base += 64) {
    const char* block = p + base;
    char last[64];
    uint64_t in_text = ~uint64_t{0};
    if (n - base < 64) {  // the last block, padded with white space
      memset(last, ' ', sizeof last);
      memcpy(last, block, n - base);
      block = last;
      in_text = (uint64_t{1} << (n - base)) - 1;
    }
    const BlockBits b = classify(block);
    // A backslash escapes the byte after it, unless it is itself escaped.
    uint64_t escaped = first_escaped ? 1 : 0;
    uint64_t escapes = b.backslash & ~escaped;  // the backslashes that start an escape
    uint64_t starts = escapes;
    first_escaped = false;
    while (escapes != 0) {
      const int k = __builtin_ctzll(escapes);
      if (k == 63) {
        first_escaped = true;
        break;
      }
      escaped |= uint64_t{2} << k;
      escapes &= ~(uint64_t{3} << k);
      starts &= ~(uint64_t{2} << k);
    }
    // Set from an opening quote up to, not including, its closing quote.
    const uint64_t quotes = b.quote & ~escaped;
    const uint64_t in_string = PrefixXor(quotes) ^ inside;
    inside = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);

    // Backslashes belong in strings, and each escape must be one JSON has.
    if ((b.backslash & ~in_string) != 0) return false;
    for (uint64_t e = starts; e != 0; e &= e - 1) {
      if (ScanEscape(text, base + static_cast<size_t>(__builtin_ctzll(e))) == kFail) return false;
    }
    // Bytes below 0x20 other than a space: tab, line feed and carriage
    // return between tokens; nothing of the kind inside a string.
    for (uint64_t c = b.low & ~b.space & in_text; c != 0; c &= c - 1) {
      const int k = __builtin_ctzll(c);
      if ((in_string >> k) & 1) return false;
      const char ch = block[k];
      if (ch != '\t' && ch != '\n' && ch != '\r') return false;
    }

    // Tokens: structure outside strings, opening quotes, and the first byte
    // of each number or literal.
    const uint64_t outside = ~in_string;
    const uint64_t scalar = outside & ~(b.low | b.quote | b.structure);
    const uint64_t scalar_starts = scalar & ~((scalar << 1) | scalar_before);
    scalar_before = scalar >> 63;
    uint64_t tokens = ((b.structure & outside) | (quotes & in_string) | scalar_starts) & in_text;
    for (; tokens != 0; tokens &= tokens - 1) {
      if (!token(base + static_cast<size_t>(__builtin_ctzll(tokens)))) return false;
    }

    if (out == nullptr) continue;
    // Compaction: white space outside strings goes, the stop bytes inside
    // strings are escaped, and every run between them is copied whole.
    const uint64_t drop = b.low & outside & in_text;
    for (uint64_t edits = drop | (b.stop & in_string & in_text); edits != 0; edits &= edits - 1) {
      const int bit = __builtin_ctzll(edits);
      const size_t at = base + static_cast<size_t>(bit);
      const unsigned char c = static_cast<unsigned char>(p[at]);
      if ((drop >> bit) & 1) {
        // The white space that follows in this block goes with it.
        const uint64_t after = ~(drop >> bit);
        const int len = after == 0 ? 64 - bit : __builtin_ctzll(after);
        if (!copy_run(at, 0)) return false;
        run = at + static_cast<size_t>(len);
        if (bit + len >= 64) break;
        edits &= ~uint64_t{0} << (bit + len - 1);  // the gap's last bit goes with the loop's step
      } else if (c != 0xe2) {
        if (!copy_run(at, 6)) return false;
        out->append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026", 6);
        run = at + 1;
      } else if (IsLineSeparatorAt(text, at)) {
        // Its other two bytes are no edits, even in the next block.
        if (!copy_run(at, 6)) return false;
        out->append(static_cast<unsigned char>(p[at + 2]) == 0xa8 ? "\\u2028" : "\\u2029", 6);
        run = at + 3;
      }
    }
  }
  // The text ended outside strings, after one whole value.
  if (inside != 0 || expect != Expect::kNext || !open.empty()) return false;
  return out == nullptr || copy_run(n, 0);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] bool ScanBlocksAvx2(std::string_view text, std::string* out, size_t max) {
  return ScanBlocks<ClassifyAvx2>(text, out, max);
}
#endif

bool ScanBlocksFastest(std::string_view text, std::string* out = nullptr, size_t max = 0) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
  if (kAvx2) return ScanBlocksAvx2(text, out, max);
#endif
#ifdef __SSE2__
  return ScanBlocks<ClassifySse2>(text, out, max);
#else
  return ScanBlocks<ClassifyBytes>(text, out, max);
#endif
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
  if (ScanBlocksFastest(text)) return Error();
  size_t b, e;
  return ScanText(text, &b, &e);  // says where and why
}

const Error& ErrTooLarge() {
  static const Error* const kErr = new Error(Error::New("json: output exceeds max size"));
  return *kErr;
}

Error AppendCompact(std::string& out, std::string_view raw, size_t max_size) {
  const size_t mark = out.size();
  if (mark > max_size) return ErrTooLarge();
  if (ScanBlocksFastest(raw, &out, max_size)) return Error();
  out.resize(mark);
  if (Error err = Check(raw)) return err;  // not JSON; or else valid, and too large
  return ErrTooLarge();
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
  if (Error err = ScanText(text, &b, &e, &spans)) return err;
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
