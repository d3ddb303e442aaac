#include "base/strings.h"

#include "base/utf8.h"

namespace wayfern {
namespace {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// The length of the white-space character that ends `s`, or 0.
size_t SpaceAtEnd(std::string_view s) {
  // A UTF-8 sequence is at most 4 bytes: try each possible start.
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    char32_t cp;
    if (utf8::Decode(s.substr(s.size() - n), &cp) == n) return IsUnicodeSpace(cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    char32_t cp;
    size_t n = utf8::Decode(s, &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (size_t n = SpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace wayfern
