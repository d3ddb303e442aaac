// UTF-8 decoding and encoding of single code points.
#ifndef WAYFERN_BASE_UTF8_H_
#define WAYFERN_BASE_UTF8_H_

#include <string>
#include <string_view>

namespace wayfern::utf8 {

// Decodes the code point at the start of `s`. Returns the number of bytes it
// takes (1 to 4), or 0 when `s` does not start with a valid, shortest-form
// UTF-8 sequence of a scalar value (surrogates are invalid).
size_t Decode(std::string_view s, char32_t* cp);

// True when all of `s` is valid, shortest-form UTF-8 of scalar values.
bool Valid(std::string_view s);

// Appends the UTF-8 form of `cp`; a surrogate or a value past U+10FFFF is
// appended as U+FFFD.
void Append(std::string& out, char32_t cp);

}  // namespace wayfern::utf8

#endif  // WAYFERN_BASE_UTF8_H_
