// Reformatting JSON texts the scanner (json/json.h) has accepted, for people
// to read.
#ifndef WAYFERN_TOOLS_COMMON_JSON_TEXT_H_
#define WAYFERN_TOOLS_COMMON_JSON_TEXT_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace wayfern::tools {

// How Reformat writes strings.
enum class Strings {
  kAsWritten,  // byte for byte, escapes included
  // With each \u escape (a surrogate pair being one) and \/ replaced by the
  // character it stands for, as people read it. Escapes that must stay
  // escapes are kept as written: \" and \\, \b \f \n \r \t and any other
  // control character (U+0000 to U+001F, U+007F to U+009F), and lone
  // surrogates, which are no UTF-8.
  kReadable,
};

// How many levels Reformat lays out on lines of their own; values nested
// deeper are written compact, so that the output stays within a small
// multiple of the input whatever its depth.
inline constexpr size_t kMaxIndentDepth = 8;

// Rewrites one JSON text. With `indent` 0 it is one compact line; otherwise
// every member and element down to kMaxIndentDepth levels goes on a line of
// its own, `indent` spaces deeper per level, with ": " after keys (deeper
// values are compact, on their parent's line), and empty objects and arrays
// stay "{}" and "[]". Strings are written as `strings` says; numbers are copied byte for
// byte, and member order is kept. Fails when `text` is not one valid JSON
// value.
Result<std::string> Reformat(std::string_view text, int indent, Strings strings = Strings::kAsWritten);

}  // namespace wayfern::tools

#endif  // WAYFERN_TOOLS_COMMON_JSON_TEXT_H_
