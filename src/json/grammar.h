// JSON's rules, written once: how each token is spelled (the lexical rules)
// and which token may come next (the structure). Both ways through a text
// follow them: the plain scan in json.cc, which says where and why a text is
// invalid, and the block scan in block_scan.cc, which is fast. Internal to the
// scanner; a header so that both scans inline the rules.
#ifndef WAYFERN_JSON_GRAMMAR_H_
#define WAYFERN_JSON_GRAMMAR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/strings.h"
#include "json/json.h"

namespace wayfern::json::grammar {

// What a lexical rule returns when the token is not spelled right.
inline constexpr size_t kFail = std::string_view::npos;

inline size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each Scan* rule takes the index of the token's first byte and returns the
// index just past it, or kFail.

// Bytes that end a run of plain string content: the closing quote, a
// backslash, and the control characters a string may not hold.
inline constexpr auto kStringStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// The index of the first byte in [i, end) that kStringStops marks, or end.
// Runs of plain bytes inside strings are the bulk of most texts: they are
// skipped sixteen bytes at a time where the processor has SSE2.
inline size_t SkipStringPlain(const char* p, size_t i, size_t end) {
#ifdef __SSE2__
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= end; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), control);
    const int hits = _mm_movemask_epi8(hit);
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  while (i < end && !kStringStops[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// The bytes that may follow a backslash on their own: \" \\ \/ \b \f \n \r \t.
inline constexpr auto kShortEscapes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"\\/bfnrt")) t[c] = true;
  return t;
}();

// s[i] is a backslash: returns the index of the escape's last byte, or kFail.
// An escape is a backslash and one of kShortEscapes, or \u and four hex digits.
[[gnu::always_inline]] inline size_t ScanEscape(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (++i >= n) return kFail;
  if (kShortEscapes[static_cast<unsigned char>(s[i])]) return i;
  if (s[i] != 'u' || n - i <= 4) return kFail;
#pragma GCC unroll 4
  for (size_t k = 1; k <= 4; ++k) {
    if (HexDigitValue(s[i + k]) < 0) return kFail;
  }
  return i + 4;
}

// A string: a quote, then anything but a quote, a backslash or a control
// character, or an escape, then a quote. Bytes at or above 0x80 pass as they
// are; their UTF-8 is not the scanner's to judge.
inline size_t ScanString(std::string_view s, size_t i) {
  const size_t n = s.size();
  for (++i; i < n; ++i) {
    i = SkipStringPlain(s.data(), i, n);
    if (i == n) return kFail;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kFail;
    if ((i = ScanEscape(s, i)) == kFail) return kFail;
  }
  return kFail;
}

inline size_t ScanDigits(std::string_view s, size_t i) {
  const size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i == start ? kFail : i;
}

// A number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
inline size_t ScanNumber(std::string_view s, size_t i) {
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

// A number, true, false or null: a scalar that is not a string.
[[gnu::always_inline]] inline size_t ScanScalar(std::string_view s, size_t i) {
  switch (s[i]) {
    case 't': return ScanWord(s, i, "true");
    case 'f': return ScanWord(s, i, "false");
    case 'n': return ScanWord(s, i, "null");
    default:
      if (s[i] == '-' || IsDigit(s[i])) return ScanNumber(s, i);
      return kFail;
  }
}

// The bytes that could continue a number or a literal: anything but white
// space, control characters, quotes and structure. A number or literal
// followed by one of them (`01`, `truex`) is invalid where that byte stands.
inline constexpr auto kScalarBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 256; ++c) t[c] = true;
  for (unsigned char c : std::string_view("\"{}[]:,")) t[c] = false;
  return t;
}();
inline bool IsScalarByte(char c) { return kScalarBytes[static_cast<unsigned char>(c)]; }

// A number or literal at s[i]: the index just past it, or kFail with *at set
// to where it goes wrong (its first byte, or the byte that wrongly follows).
[[gnu::always_inline]] inline size_t ScanBareScalar(std::string_view s, size_t i, size_t* at) {
  const size_t end = ScanScalar(s, i);
  if (end == kFail) {
    *at = i;
    return kFail;
  }
  if (end < s.size() && IsScalarByte(s[end])) {
    *at = end;
    return kFail;
  }
  return end;
}

// What a token is to the structure, by its first byte and where it stands.
enum class Token : uint8_t {
  kReject,  // cannot come here
  kOpen,    // '{' or '['
  kClose,   // '}' or ']'
  kKey,     // the string that names a member
  kColon,   // after a key
  kComma,   // between elements or members
  kString,  // a string value
  kScalar,  // the first byte of a number or literal (or of no valid token: its lexical rule decides)
};

// The structure of one JSON value: which token may come next, token by
// token. It sees only each token's first byte; the lexical rules above check
// the rest. The open brackets are a stack of bits, one per level (set for an
// object), in a word for the innermost 64 levels, so that the common depths
// cost no memory; the levels outside those spill to a string on the heap, so
// any depth ends in a result, never a crash. The string is the caller's (an
// empty one), so that the compiler can keep the rest of the state in
// registers while the stack grows.
class Structure {
 public:
  explicit Structure(std::string& outer) : outer_(outer) {}

  // Takes the token whose first byte is `c`, and says what it is.
  [[gnu::always_inline]] Token Take(char c) {
    switch (expect_) {
      case Expect::kColon:
        if (c != ':') return Token::kReject;
        expect_ = Expect::kValue;
        return Token::kColon;
      case Expect::kKeyOrClose:
        if (c == '}') return Close(c);
        [[fallthrough]];
      case Expect::kKey:
        if (c != '"') return Token::kReject;
        expect_ = Expect::kColon;
        return Token::kKey;
      case Expect::kNext:
        if (depth_ == 0) return Token::kReject;
        if (c == ',') {
          expect_ = (inner_ & 1) != 0 ? Expect::kKey : Expect::kValue;
          return Token::kComma;
        }
        return Close(c);
      case Expect::kValueOrClose:
        if (c == ']') return Close(c);
        [[fallthrough]];
      case Expect::kValue:
        if (c == '{' || c == '[') {
          Push(c == '{');
          expect_ = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
          return Token::kOpen;
        }
        expect_ = Expect::kNext;
        return c == '"' ? Token::kString : Token::kScalar;
    }
    return Token::kReject;
  }

  // One whole value has been taken, and nothing is left open.
  bool Complete() const { return expect_ == Expect::kNext && depth_ == 0; }
  // A value has just ended (at any depth).
  bool AfterValue() const { return expect_ == Expect::kNext; }
  // How many brackets are open.
  size_t Depth() const { return depth_; }
  // True when the bracket open at `level` (0 the outermost, below Depth())
  // is an object's.
  bool ObjectAt(size_t level) const {
    const size_t spilled = outer_.size();
    if (level < spilled) return outer_[level] == '{';
    return ((inner_ >> (depth_ - 1 - level)) & 1) != 0;
  }

 private:
  enum class Expect : uint8_t {
    kValue,         // any value
    kValueOrClose,  // just after '[': a value or ']'
    kKeyOrClose,    // just after '{': a key or '}'
    kKey,           // after ',' in an object
    kColon,         // after a key
    kNext,          // after a value: ',' or a closer, or the end at the top level
  };

  static constexpr size_t kInner = 64;  // the levels `inner_` holds

  [[gnu::always_inline]] void Push(bool object) {
    if (depth_ >= kInner) outer_.push_back((inner_ >> 63) != 0 ? '{' : '[');
    inner_ = (inner_ << 1) | (object ? 1 : 0);
    ++depth_;
  }

  [[gnu::always_inline]] Token Close(char c) {
    if (depth_ == 0 || c != ((inner_ & 1) != 0 ? '}' : ']')) return Token::kReject;
    inner_ >>= 1;
    if (--depth_ >= kInner) {
      inner_ |= uint64_t{outer_.back() == '{'} << 63;
      outer_.pop_back();
    }
    expect_ = Expect::kNext;
    return Token::kClose;
  }

  std::string& outer_;  // '{' or '[' per level outside the innermost 64, outermost first
  uint64_t inner_ = 0;  // the innermost levels, one bit each, the innermost lowest
  size_t depth_ = 0;
  Expect expect_ = Expect::kValue;
};

}  // namespace wayfern::json::grammar

#endif  // WAYFERN_JSON_GRAMMAR_H_
