// The JSON scanner: the reading and writing rules of every JSON text the app
// handles (frames, payloads, broker answers, configuration and identity files).
//
// Raw values are carried as the exact bytes they were written with; nothing
// here re-serialises a number or re-orders members. The scanner is iterative,
// so input of any nesting depth ends in a result or an error, never a crash.
#ifndef WAYFERN_JSON_JSON_H_
#define WAYFERN_JSON_JSON_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wayfern::json {

// True for the four white-space bytes JSON allows between tokens.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// No error when `text` is exactly one JSON value, optionally surrounded by
// white space; otherwise an error saying where and why it is not.
Error Check(std::string_view text);
inline bool Valid(std::string_view text) { return Check(text).ok(); }
// Check by the plain scan alone, token by token: the slow twin that the fast
// block scan is held to in tests.
Error CheckPlain(std::string_view text);

// What the bounded writers below return when their output would pass the
// size they were given: "json: output exceeds max size".
const Error& ErrTooLarge();

// Appends `raw` compactly: white space outside strings is dropped, and inside
// strings <, >, &, U+2028 and U+2029 are escaped as \u003c, \u003e, \u0026,
// \u2028 and \u2029. Everything else (escapes already present, the spelling
// of numbers, member order) is copied byte for byte. Fails, appending
// nothing, with the error Check gives when `raw` is not one valid JSON value,
// or else with ErrTooLarge() when `out` would hold more than `max_size`
// bytes; escapes can make the output six times the input, so the bound keeps
// a writer that has a size limit from building what it cannot use.
Error AppendCompact(std::string& out, std::string_view raw, size_t max_size = SIZE_MAX);

// Appends `s` as a JSON string: \" \\ \b \t \n \f \r, other control
// characters as \u00xx, <, >, & and U+2028/U+2029 as \u escapes, each byte
// that is not valid UTF-8 as \ufffd, everything else as its UTF-8 bytes.
void AppendString(std::string& out, std::string_view s);
// The same, unless `out` would then hold more than `max_size` bytes: then
// false, with `out` as it was, and no more than about `max_size` bytes built.
bool AppendString(std::string& out, std::string_view s, size_t max_size);

// Decodes a string token (quotes included) that the scanner accepted:
// escapes resolved, invalid UTF-8 bytes and unpaired surrogate escapes
// replaced by U+FFFD.
std::string DecodeString(std::string_view token);

// One escape in a string the scanner accepted, as DecodeString reads it: its
// length in bytes and the code point it stands for. A \u escape of a high
// surrogate followed by one of a low surrogate is one escape of 12 bytes, of
// their pair's code point; an unpaired surrogate stands for itself, which is
// no scalar value.
struct Escape {
  size_t size;
  char32_t cp;
};
// The escape whose backslash is s[i].
Escape ReadEscape(std::string_view s, size_t i);

// The tokens of a text that Check accepted, one at a time, each spelt as the
// grammar says: for writers that change a text's layout and nothing else.
class Tokens {
 public:
  explicit Tokens(std::string_view valid) : s_(valid) {}
  // The next token (a structural byte, a whole string, a number or a
  // literal), or an empty view at the end (or where the text stops being
  // valid).
  std::string_view Next();
  // The first byte of the next token, or 0 at the end.
  char Peek();
  // The offset just past the last token returned.
  size_t pos() const { return i_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
// The kind of a valid value with no white space before it.
Kind KindOf(std::string_view raw);
// "null", "boolean", "number", "string", "array" or "object".
const char* KindName(Kind k);

// One member of an object: the decoded key and the value's exact bytes.
struct Member {
  std::string key;
  std::string_view value;
};

// Splits a JSON object into its members, in the order written (duplicates
// kept). The top level null gives no members. Any other kind, or text that is
// not one valid JSON value, is an error.
Result<std::vector<Member>> Members(std::string_view text);

// The exact bytes of each element of a JSON array, in order. Any other kind,
// or text that is not one valid JSON value, is an error.
Result<std::vector<std::string_view>> Elements(std::string_view text);

// An object's members, and the members of each object among their values,
// found in the one pass that checks a text and writes its compact form: for
// large texts whose parts are wanted both as written and compact, without a
// pass for each. Members are offsets, not views, so that a split stays true
// of its text when that text moves (as a frame's payload does).
struct Split {
  static constexpr size_t kTop = SIZE_MAX;
  struct Member {
    size_t parent;                // kTop, or the index of the member whose value holds this one
    size_t key, key_end;          // the key's token, quotes included, in the text that was split
    size_t value, value_end;      // the value's exact bytes, in that text
    size_t compact, compact_end;  // the value as AppendCompact writes it, in `compact`
  };
  std::string compact;          // holds the values' compact forms (from SplitCompact: the whole text's)
  std::vector<Member> members;  // in the order written, duplicates kept
  bool crowded = false;         // more members than SplitCompact was allowed to keep

  // A member's decoded key and its value's exact bytes, in `text`, the text
  // the offsets count in.
  static std::string KeyOf(std::string_view text, const Member& m);
  static std::string_view ValueOf(std::string_view text, const Member& m) {
    return text.substr(m.value, m.value_end - m.value);
  }
  std::string_view CompactOf(const Member& m) const {
    return std::string_view(compact).substr(m.compact, m.compact_end - m.compact);
  }
};

// Fills `out` from `text` in one pass. False when `text` is not one valid
// JSON value (Check says where and why). A top level other than an object
// gives no members. A text of more than `max_members` members is also false,
// with `crowded` set, whether it is valid or not: the pass stops there, as
// decoding and keeping that many would cost more than the one pass saves.
bool SplitCompact(std::string_view text, Split& out, size_t max_members = SIZE_MAX);

// Parses a JSON number literal that is an integer (no fraction, no exponent)
// within the signed 64-bit range.
Result<int64_t> ParseInt64(std::string_view literal);

// Record decoding. Each member of the object is matched to a field whose key
// equals it exactly or, failing that, without regard to ASCII letter case;
// members that match no field are ignored; a later member replaces an earlier
// one; a null value sets nothing, except in a raw field, which then holds the
// four bytes null. A value of the wrong kind is an error.
struct Field {
  enum class Type {
    kString,  // target is std::string*
    kInt64,   // target is int64_t*, takes only an integer literal
    kRaw,     // target is std::string*, gets the value's exact bytes
  };
  std::string_view key;
  Type type;
  void* target;
};

// Decodes `text` (one JSON value) into the fields. A top level null sets
// nothing; any top level other than an object or null is an error.
Error DecodeRecord(std::string_view text, std::span<const Field> fields);
// The same for an object already split into its members.
Error DecodeMembers(std::span<const Member> members, std::span<const Field> fields);
// The field a member with key `key` goes to, by the rule above, or null.
const Field* FieldFor(std::string_view key, std::span<const Field> fields);

}  // namespace wayfern::json

#endif  // WAYFERN_JSON_JSON_H_
