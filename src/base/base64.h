// Standard base64 (the RFC 4648 alphabet with + and /), padded and unpadded.
//
// The decoder is written here rather than taken from a library because
// exactly which texts it accepts is part of the identity file format.
#ifndef WAYFERN_BASE_BASE64_H_
#define WAYFERN_BASE_BASE64_H_

#include <string>
#include <string_view>

namespace wayfern::base64 {

enum class Padding {
  kPadded,    // the last group is filled to four characters with "="
  kUnpadded,  // no "=" at all
};

// The base64 text of the bytes `data`.
std::string Encode(std::string_view data, Padding padding);

// Appends the bytes that `text` encodes to `*out` and returns true, or
// returns false when `text` is not valid (`*out` may then hold part of the
// bytes). Carriage returns and line feeds are skipped wherever they are, and
// the leftover low bits of the last character are ignored. Invalid: any other
// character outside the alphabet; an "=" anywhere when unpadded, or other than
// as the one or two characters that end the last group when padded; and an
// incomplete last group, which when padded is any length not a multiple of
// four and when unpadded a length of one more than a multiple of four. The
// empty text is valid and holds no bytes.
bool Decode(std::string_view text, Padding padding, std::string* out);

}  // namespace wayfern::base64

#endif  // WAYFERN_BASE_BASE64_H_
