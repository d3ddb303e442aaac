// Small string helpers shared across modules.
#ifndef WAYFERN_BASE_STRINGS_H_
#define WAYFERN_BASE_STRINGS_H_

#include <string_view>

namespace wayfern {

// Removes leading and trailing white space: the ASCII white space (space,
// \t, \n, \v, \f, \r) and the other Unicode white-space characters (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// Removes leading and trailing spaces and tabs, the white space HTTP allows
// around a header value.
std::string_view TrimHeaderSpace(std::string_view s);

// The value of a hexadecimal digit (either letter case), or -1.
// Inline: the JSON scanner calls it for every digit of every \u escape.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace wayfern

#endif  // WAYFERN_BASE_STRINGS_H_
