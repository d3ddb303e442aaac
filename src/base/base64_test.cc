/*
 * Checks Encode and Decode against one table of known vectors, then Decode alone on texts it must
 * tolerate and texts it must refuse. The vectors serve both directions and both paddings, and a
 * round trip over longer runs of bytes goes past their short lengths. The refusals look only at
 * the return value, since a failed Decode may leave bytes behind.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace wayfern::base64 {
namespace {

struct Vector {
  std::string bytes, padded, unpadded;
};

// The RFC 4648 vectors, and bytes that use the last two characters of the
// alphabet (where the URL-safe alphabet differs).
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "+/8"},
    {std::string("\x00\x10\x83\xff", 4), "ABCD/w==", "ABCD/w"},
};

TEST(Base64, EncodesPaddedAndUnpadded) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Encode(v.bytes, Padding::kPadded), v.padded);
    EXPECT_EQ(Encode(v.bytes, Padding::kUnpadded), v.unpadded);
  }
}

TEST(Base64, DecodesWhatItEncodes) {
  for (const auto& v : kVectors) {
    // A non-empty start shows that Decode appends; the second call needs the clear() for the same
    // reason.
    std::string out = "kept:";
    EXPECT_TRUE(Decode(v.padded, Padding::kPadded, &out)) << v.padded;
    EXPECT_EQ(out, "kept:" + v.bytes);
    out.clear();
    EXPECT_TRUE(Decode(v.unpadded, Padding::kUnpadded, &out)) << v.unpadded;
    EXPECT_EQ(out, v.bytes);
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Lengths run from 0 to 222 in steps of 37. As 37 leaves 1 when divided by 3, they go through
  // all three sizes of last group. Each run is a suffix of `all`, so the longest starts at byte
  // 34.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string bytes = all.substr(all.size() - n), out;
    EXPECT_TRUE(Decode(Encode(bytes, Padding::kPadded), Padding::kPadded, &out));
    EXPECT_EQ(out, bytes);
    out.clear();
    EXPECT_TRUE(Decode(Encode(bytes, Padding::kUnpadded), Padding::kUnpadded, &out));
    EXPECT_EQ(out, bytes);
  }
}

// Line breaks are skipped between characters and also between the two "=", and a text of nothing
// else counts as empty. In "Zh", Z is 25 and h is 33, which make the twelve bits 1633; the top
// eight are 102, "f", and the low four are dropped.
TEST(Base64, DecodingSkipsLineBreaksAndIgnoresLeftoverBits) {
  struct Case {
    std::string text;
    Padding padding;
    std::string want;
  } cases[] = {
      {"Zm9v\r\nYmFy\n", Padding::kPadded, "foobar"},
      {"\nZ\rm\n9\r\nv", Padding::kUnpadded, "foo"},
      {"Zg=\r\n=", Padding::kPadded, "f"},
      {"Zg==\n", Padding::kPadded, "f"},
      {"\r\n", Padding::kPadded, ""},
      // "h" and "9" carry low bits that no byte takes: they are dropped.
      {"Zh==", Padding::kPadded, "f"},
      {"Zh", Padding::kUnpadded, "f"},
      {"Zm9=", Padding::kPadded, "fo"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(Decode(c.text, c.padding, &out)) << c.text;
    EXPECT_EQ(out, c.want) << c.text;
  }
}

// Each group of cases meets a different check: the character count modulo four, the "=" handling,
// then Value returning -1. The text with a NUL is built with an explicit length, as it would
// otherwise stop at "Zm", which is valid unpadded.
TEST(Base64, DecodingRejects) {
  struct Case {
    std::string text;
    Padding padding;
  } cases[] = {
      // incomplete last group
      {"Zg", Padding::kPadded},
      {"Zm9", Padding::kPadded},
      {"Z", Padding::kPadded},
      {"Z", Padding::kUnpadded},
      {"Zm9vY", Padding::kUnpadded},
      {"Zm9v\nY\n", Padding::kUnpadded},
      // misplaced or wrong count of "="
      {"Zg==", Padding::kUnpadded},
      {"Zm8=", Padding::kUnpadded},
      {"=", Padding::kPadded},
      {"Z===", Padding::kPadded},
      {"Zg=", Padding::kPadded},
      {"Zg===", Padding::kPadded},
      {"Zm8==", Padding::kPadded},
      {"Zg==Zm9v", Padding::kPadded},
      {"Zm9v====", Padding::kPadded},
      {"Zg=A", Padding::kPadded},
      // characters outside the alphabet, white space other than CR and LF
      {"Zm9v!A==", Padding::kPadded},
      {"Zm 9v", Padding::kUnpadded},
      {"Zm9v\t", Padding::kPadded},
      {"-_8=", Padding::kPadded},
      {"Zm9v\xc3\xa9", Padding::kUnpadded},
      {std::string("Zm\09v", 5), Padding::kUnpadded},
  };
  for (const auto& c : cases) {
    std::string out;
    // The padding is printed too because "Z" is tried with both.
    EXPECT_FALSE(Decode(c.text, c.padding, &out))
        << c.text << (c.padding == Padding::kPadded ? " padded" : " unpadded");
  }
}

}  // namespace
}  // namespace wayfern::base64
