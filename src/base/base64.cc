/*
 * Converts bytes to base64 text and back by regrouping bits, eight at a time on one side and six
 * on the other. Encode indexes kAlphabet with each six bits, and Decode inverts that through
 * Value. Decode appends bytes as it goes and judges the last group and its "=" only at the end.
 */
#include "base/base64.h"

#include <cstdint>

namespace wayfern::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string Encode(std::string_view data, Padding padding) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  // v has at most 24 bits, so its top six need no mask.
  out.push_back(kAlphabet[v >> 18]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  // One leftover byte gives two characters and two "=": "f" is 0x66, cut into 25 (Z) and 32 (g),
  // hence "Zg==".
  if (padding == Padding::kPadded) out.append(3 - rest, '=');
  return out;
}

bool Decode(std::string_view text, Padding padding, std::string* out) {
  out->reserve(out->size() + text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  size_t chars = 0;  // alphabet characters seen
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    if (IsLineBreak(text[i])) continue;
    int v = Value(text[i]);
    if (v < 0) return false;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    ++chars;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>(acc >> bits));
      // Drops the bits already emitted, so at most six stay and the next shift by six cannot lose
      // any.
      acc &= (1u << bits) - 1;
    }
  }
  // A lone character in the last group carries six bits, too few for a byte; two give one byte and
  // three give two.
  size_t in_group = chars % 4;
  if (i == text.size()) {
    return padding == Padding::kPadded ? in_group == 0 : in_group != 1;
  }
  // An "=" ends the text: only more "=" (and line breaks) may follow, exactly
  // enough to fill the last group.
  if (padding == Padding::kUnpadded || in_group < 2) return false;
  size_t pads = 0;
  for (; i < text.size(); ++i) {
    if (IsLineBreak(text[i])) continue;
    if (text[i] != '=') return false;
    ++pads;
  }
  return pads == 4 - in_group;
}

}  // namespace wayfern::base64
