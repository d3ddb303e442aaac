/*
 * Checks JSON texts, splits them into raw pieces, writes them compactly, and converts strings,
 * integers and records between JSON and C++ values. Check asks the block scan first and runs the
 * plain ScanText only when that refuses, while Members runs ScanText directly because it needs the
 * offsets found on the way. Record decoding goes from DecodeRecord through Members to
 * DecodeMembers, which picks a field by key and writes through its target pointer. Functions that
 * take a token, such as DecodeString and ReadEscape, rely on a scan having accepted it. Views in
 * the results point into the caller's text, which must outlive them.
 */
#include "json/json.h"

#include <algorithm>
#include <cassert>
#include <charconv>

#include "base/strings.h"
#include "base/utf8.h"
#include "json/block_scan.h"
#include "json/grammar.h"

namespace wayfern::json {
namespace {

using grammar::kFail;
using grammar::ScanNumber;
using grammar::SkipSpace;
using grammar::Token;

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 15]);
  out.push_back(kHex[(cp >> 8) & 15]);
  out.push_back(kHex[(cp >> 4) & 15]);
  out.push_back(kHex[cp & 15]);
}

// Where one member of the outermost object lies: its key's token
// [key, key_end) and its value [value, end).
struct MemberSpan {
  // An `end` of 0 means the value has not ended yet. No value can end at offset 0, so the mark is
  // unambiguous.
  size_t key, key_end, value, end;
};

// The plain scan: token by token, by the rules in grammar.h. It knows where
// it is, so it says where and why a text is invalid, and with `members` notes
// the members of an outermost object as it goes, so that splitting an object
// costs no second pass. On success, the value (white space around it left
// out) is text[*begin, *end).
Error ScanText(std::string_view text, size_t* begin, size_t* end, std::vector<MemberSpan>* members = nullptr) {
  const size_t n = text.size();
  std::string outer;  // the brackets open outside the structure's innermost 64
  grammar::Structure structure(outer);
  size_t at = kFail;  // where the text goes wrong
  size_t i = SkipSpace(text, 0);
  const size_t first = i;
  const bool outer_object = members != nullptr && i < n && text[i] == '{';  // its members are noted
  size_t last_end = i;  // just past the last token
  while (i < n) {
    const Token t = structure.Take(text[i]);
    size_t token_end = i + 1;
    // This also catches a second value at the top level: in `1 2` the structure expects nothing
    // after the 1, so the 2 is rejected at offset 2.
    if (t == Token::kReject) {
      at = i;
      break;
    }
    // A misspelled string is reported at its opening quote, not at the byte inside it that broke
    // the rule.
    if (t == Token::kString || t == Token::kKey) {
      token_end = grammar::ScanString(text, i);
      if (token_end == kFail) {
        at = i;
        break;
      }
    } else if (t == Token::kScalar) {
      // Sets `at` itself on failure, since the fault may lie past the first byte: for `01` it is
      // offset 1, for a lone `-` offset 0.
      token_end = grammar::ScanBareScalar(text, i, &at);
      if (token_end == kFail) break;
    }
    // Depth is read after Take, so a nested closer is seen here at depth 1 and ends its member,
    // while the outermost '}' is already at depth 0. In `{"a":[1]}` the key is [1, 4), the colon
    // sets value to 5, and the ']' at 7 sets end to 8.
    if (outer_object && structure.Depth() == 1) {
      if (t == Token::kKey) {
        members->push_back({i, token_end, 0, 0});
      } else if (t == Token::kColon) {
        members->back().value = SkipSpace(text, token_end);
      } else if ((t == Token::kString || t == Token::kScalar || t == Token::kClose) && members->back().end == 0) {
        // A member's value ended here.
        members->back().end = token_end;
      }
    }
    last_end = token_end;
    i = SkipSpace(text, token_end);
  }
  // No token was refused, so the text either holds one whole value or stops too early: it is
  // empty, or a bracket, key or comma still waits for what follows. The early stop is marked by
  // `at` = n.
  if (at == kFail) {
    if (structure.Complete()) {
      *begin = first;
      *end = last_end;
      return Error();
    }
    at = n;
  }
  if (at >= n) return Error::New("unexpected end of JSON input");
  std::string msg = "invalid character ";
  msg += Quote(text.substr(at, 1));
  msg += " at offset ";
  msg += std::to_string(at);
  return Error::New(std::move(msg));
}

std::string_view Trimmed(std::string_view text, size_t b, size_t e) { return text.substr(b, e - b); }

// Folds only A to Z, whatever the locale; bytes of non-ASCII characters must match exactly.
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
  if (block::Valid(text)) return Error();
  Error err = CheckPlain(text);  // says where and why
  // The two scans follow the same rules; should they ever part, the text is
  // refused rather than passed on.
  assert(err && "the block scan refused a text the plain scan accepts");
  if (!err) return Error::New("invalid JSON input");
  return err;
}

Error CheckPlain(std::string_view text) {
  size_t b, e;
  return ScanText(text, &b, &e);
}

const Error& ErrTooLarge() {
  // Allocated once and never deleted, so the reference stays good even while other static objects
  // are being destroyed.
  static const Error* const kErr = new Error(Error::New("json: output exceeds max size"));
  return *kErr;
}

Error AppendCompact(std::string& out, std::string_view raw, size_t max_size) {
  const size_t mark = out.size();
  if (mark > max_size) return ErrTooLarge();
  if (block::Compact(raw, out, max_size)) return Error();
  // Cuts off whatever was appended before the refusal, so that a failed call leaves `out` as it
  // was.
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
  // The bounded form reserves no more than the room left: with max 100, mark 90 and 50 bytes of
  // input it asks for min(52, 10) = 10. The inner min keeps the subtraction from wrapping when
  // `out` is already past `max`.
  out.reserve(mark + (kBounded ? std::min(s.size() + 2, max - std::min(max, mark)) : s.size() + 2));
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Tested before each step, and a step appends at most six bytes, so a long input is given up
    // soon after the limit is passed instead of being built whole.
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
        // JSON allows these three as they are; escaped, they cannot be taken for markup when the
        // text is placed inside HTML.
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
      // Both are legal in a JSON string, but JavaScript has long treated them as line ends, which
      // broke string literals holding them.
      AppendUnicodeEscape(out, cp);
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  out.push_back('"');
  // The closing quote can be the byte that passes the limit: `ab` with max 3 and an empty `out`
  // gets through the loop at 3 bytes and fails here at 4.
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

Escape ReadEscape(std::string_view s, size_t i) {
  auto hex4 = [&](size_t at) -> int {  // the 4 hex digits of \uXXXX at s[at], or -1
    // The length test lets the caller probe for a second escape after the first, even when the
    // string ends there.
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = 2; k < 6; ++k) {
      int h = HexDigitValue(s[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  switch (const char e = s[i + 1]) {
    case 'b': return {2, '\b'};
    case 'f': return {2, '\f'};
    case 'n': return {2, '\n'};
    case 'r': return {2, '\r'};
    case 't': return {2, '\t'};
    case 'u': {
      const char32_t cp = static_cast<char32_t>(hex4(i));
      if (cp >= 0xd800 && cp < 0xdc00) {
        const int lo = hex4(i + 6);
        if (lo >= 0xdc00 && lo < 0xe000)
          return {12, 0x10000 + ((cp - 0xd800) << 10) + static_cast<char32_t>(lo - 0xdc00)};
      }
      // Also reached by an unpaired surrogate; size 6 leaves whatever follows it to be read on its
      // own.
      return {6, cp};
    }
    default: return {2, static_cast<char32_t>(static_cast<unsigned char>(e))};  // \" \\ \/
  }
}

std::string DecodeString(std::string_view token) {
  // Drops the two quotes, so the token must have both.
  std::string_view s = token.substr(1, token.size() - 2);
  // Most strings (keys, ids, method names) hold no escape and no byte above
  // 0x7f: they decode to themselves.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);
  }
  std::string out;
  // An estimate, not a bound: escapes shrink when decoded, but an invalid byte grows to the three
  // bytes of U+FFFD.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const Escape e = ReadEscape(s, i);
      utf8::Append(out, e.cp);  // an unpaired surrogate becomes U+FFFD here
      i += e.size;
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

namespace {

bool IsStructural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }

}  // namespace

std::string_view Tokens::Next() {
  i_ = SkipSpace(s_, i_);
  if (i_ >= s_.size()) return {};
  const size_t start = i_;
  size_t end = start + 1;
  if (s_[start] == '"') {
    end = grammar::ScanString(s_, start);
  } else if (!IsStructural(s_[start])) {
    end = grammar::ScanScalar(s_, start);
  }
  // Moving to the end makes later calls return an empty view too, so a loop that stops on one
  // cannot spin on the bad token.
  if (end == kFail) {
    i_ = s_.size();
    return {};
  }
  i_ = end;
  return s_.substr(start, end - start);
}

char Tokens::Peek() {
  // The skipped position is stored, so Next does not go over the same white space again.
  i_ = SkipSpace(s_, i_);
  return i_ < s_.size() ? s_[i_] : '\0';
}

Kind KindOf(std::string_view raw) {
  // The first byte settles the kind of a valid value; an empty view counts as null, and whatever
  // is left over is taken for a number.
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
  // KindOf looks at the first byte, so leading white space has to go first.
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

std::string Split::KeyOf(std::string_view text, const Member& m) {
  return DecodeString(text.substr(m.key, m.key_end - m.key));
}

Result<std::vector<std::string_view>> Elements(std::string_view text) {
  if (Error err = Check(text)) return err;
  Tokens tokens(text);
  std::string_view first = tokens.Next();
  if (first != "[")
    return Error::New(std::string("cannot decode ") + KindName(KindOf(first)) + " as an array");
  std::vector<std::string_view> elements;
  size_t depth = 1, start = 0, end = 0;
  bool in_element = false;
  // Check has accepted the text, so the brackets balance and depth is sure to reach 0. For `[1,
  // [2,3]]` the comma at depth 1 ends `1`; the inner comma is at depth 2 and splits nothing; the
  // last ']' ends `[2,3]`.
  for (std::string_view tok = tokens.Next(); depth > 0; tok = tokens.Next()) {
    if (depth == 1 && (tok == "," || tok == "]")) {
      // Nothing is pending in an empty array, so `[]` gives no elements.
      if (in_element) elements.push_back(text.substr(start, end - start));
      in_element = false;
      if (tok == "]") --depth;
      continue;
    }
    if (!in_element) {
      start = tokens.pos() - tok.size();
      in_element = true;
    }
    // A string token keeps its quotes, so one that holds just a bracket never equals a bare "["
    // and does not change the depth.
    if (tok == "{" || tok == "[") ++depth;
    if (tok == "}" || tok == "]") --depth;
    // Moves with each token of the element, so white space inside it is kept and white space after
    // it is left out.
    end = tokens.pos();
  }
  return elements;
}

bool SplitCompact(std::string_view text, Split& out, size_t max_members) {
  out.compact.clear();
  out.members.clear();
  out.crowded = false;
  if (block::CompactSplit(text, out.compact, out.members, block::Path::kFastest, max_members, &out.crowded)) {
    return true;
  }
  // `crowded` is kept, so the caller can tell too many members from invalid text. `compact` is not
  // cleared here and should not be used after a false.
  out.members.clear();
  return false;
}

Result<int64_t> ParseInt64(std::string_view literal) {
  size_t end = literal.empty() ? kFail : ScanNumber(literal, 0);
  // ScanNumber must reach the very end, which refuses `12x` and also `007`, whose leading zeros
  // from_chars would accept. `1.0` and `1e3` are refused by spelling, though their values are
  // whole.
  bool integer = end == literal.size() && literal.find_first_of(".eE") == std::string_view::npos;
  int64_t v = 0;
  if (integer) {
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    // A literal out of range, such as 9223372036854775808, fails here and falls through to the
    // error below.
    if (ec == std::errc() && ptr == literal.data() + literal.size()) return v;
  }
  // The literal is shown up to 32 characters: one of a megabyte, as a peer
  // may send, would make the error (and the log line) as long.
  constexpr size_t kShown = 32;
  std::string shown(literal.substr(0, kShown));
  if (literal.size() > kShown) shown += "... (" + std::to_string(literal.size()) + " characters)";
  return Error::New("cannot decode number " + shown + " as a 64-bit integer");
}

const Field* FieldFor(std::string_view key, std::span<const Field> fields) {
  // All fields are tried exactly before any is tried without case, so with fields `id` and `ID`
  // the key `ID` finds the second. Among matches that differ only in case, the first listed wins.
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (AsciiEqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

Error DecodeRecord(std::string_view text, std::span<const Field> fields) {
  auto members = Members(text);
  if (!members.ok()) return members.error();
  return DecodeMembers(*members, fields);
}

// Fields are set as the members are read, so after an error the targets of earlier members keep
// their new values.
Error DecodeMembers(std::span<const Member> members, std::span<const Field> fields) {
  for (const Member& m : members) {
    const Field* match = FieldFor(m.key, fields);
    if (match == nullptr) continue;
    Kind kind = KindOf(m.value);
    // The target keeps what it had, even from an earlier duplicate: `{"a":1,"a":null}` leaves 1.
    if (kind == Kind::kNull && match->type != Field::Type::kRaw) continue;
    auto wrong = [&] {
      return Error::New(std::string("cannot decode ") + KindName(kind) + " into field " +
                        std::string(match->key));
    };
    // `target` is an untyped pointer, so `type` alone decides the cast; a field whose type does
    // not match its target is undefined behaviour.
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
      // Copies the bytes, so the field does not depend on the text afterwards; a string value
      // keeps its quotes and escapes.
      case Field::Type::kRaw: static_cast<std::string*>(match->target)->assign(m.value); break;
    }
  }
  return Error();
}

}  // namespace wayfern::json
