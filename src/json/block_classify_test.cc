#include "json/block_classify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wayfern::json::block {
namespace {

using Classifier = BlockBits (*)(const char*);

std::string Describe(const BlockBits& b) {
  char buf[256];
  snprintf(buf, sizeof buf, "quote=%016llx backslash=%016llx low=%016llx space=%016llx structure=%016llx stop=%016llx",
           static_cast<unsigned long long>(b.quote), static_cast<unsigned long long>(b.backslash),
           static_cast<unsigned long long>(b.low), static_cast<unsigned long long>(b.space),
           static_cast<unsigned long long>(b.structure), static_cast<unsigned long long>(b.stop));
  return buf;
}

// Texts whose blocks a classifier could get wrong: every byte value, the
// bytes each class is made of next to their neighbours, and multi-byte
// sequences that some offset or other splits across two blocks.
std::vector<std::pair<std::string, std::string>> Inputs() {
  std::vector<std::pair<std::string, std::string>> inputs;

  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  for (int c = 255; c >= 0; --c) all_bytes.push_back(static_cast<char>(c));
  inputs.emplace_back("all 256 byte values, up and down", all_bytes);

  std::string controls;
  for (int c = 0; c <= 0x21; ++c) {
    controls += "\"a";
    controls.push_back(static_cast<char>(c));
    controls += "b\" ";
    controls.push_back(static_cast<char>(c));
    controls.push_back(static_cast<char>(c | 0x80));  // the same byte with the top bit set
  }
  inputs.emplace_back("every control byte, in strings and between tokens", controls);

  std::string backslashes;
  for (int len = 1; len <= 130; ++len) {
    backslashes += "\"";
    backslashes.append(static_cast<size_t>(len), '\\');
    backslashes += "\"x";
  }
  inputs.emplace_back("runs of backslashes of every length up to 130", backslashes);

  std::string quotes;
  for (int len = 1; len <= 70; ++len) quotes.append(static_cast<size_t>(len), '"').append(" ");
  inputs.emplace_back("runs of quotes", quotes);

  std::string escapes;
  for (int k = 0; k < 20; ++k) {
    escapes += R"({"k\"":"a\\b\/c\bd\fe\nf\rg\th\u00e9\u2028\uD834\uDD1E\\\"",)";
    escapes += R"("x":[1,-2.5e+3,true,false,null,{},[]]})";
  }
  inputs.emplace_back("every escape, in objects and arrays", escapes);

  std::string utf8;
  for (int k = 0; k < 40; ++k) {
    utf8 += "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\xe2\x80\xa8\xe2\x80\xa9<&>\xe2\x80\xa7\xe2\x80\xaa\xe2\"";
    utf8.append(static_cast<size_t>(k % 3), ' ');
  }
  inputs.emplace_back("multi-byte UTF-8, U+2028 and U+2029 and their neighbours", utf8);

  // Each class next to the bytes one off from it, and the same with the top
  // bit set: what a folded or signed comparison would take in by mistake.
  std::string neighbours;
  for (unsigned char c : std::string_view("\"\\ {}[]:,<>&")) {
    for (int d = -2; d <= 2; ++d) {
      neighbours.push_back(static_cast<char>(c + d));
      neighbours.push_back(static_cast<char>((c + d) ^ 0x20));
      neighbours.push_back(static_cast<char>((c + d) ^ 0x80));
    }
  }
  for (int d = -2; d <= 2; ++d) neighbours.push_back(static_cast<char>(0xe2 + d));
  inputs.emplace_back("each class next to its neighbouring bytes", neighbours);

  std::mt19937 rng(23);
  const std::string_view weighted = "\"\\ \t\n\r{}[]:,<>&\xe2\x80\xa8\xa9" "a0-.e";
  std::string random;
  for (int k = 0; k < 4096; ++k) {
    const unsigned r = rng();
    random.push_back(r % 2 == 0 ? weighted[(r >> 1) % weighted.size()] : static_cast<char>(r >> 8));
  }
  inputs.emplace_back("random bytes, half of them from the classes", random);
  return inputs;
}

// `classify` agrees with ClassifyBytes on the 64-byte window at every offset
// of every input, the windows that run past the end padded with white space
// as the scan pads its last block.
void ExpectSameAsBytesOnEveryWindow(Classifier classify) {
  for (const auto& [name, text] : Inputs()) {
    std::string padded = text;
    padded.append(64, ' ');
    for (size_t i = 0; i < text.size(); ++i) {
      const char* window = padded.data() + i;
      const BlockBits want = ClassifyBytes(window);
      const BlockBits got = classify(window);
      if (got != want) {
        ADD_FAILURE() << name << ", window at offset " << i << ":\n  got  " << Describe(got) << "\n  want "
                      << Describe(want);
        break;  // one window per input says enough
      }
    }
  }
}

// The reference itself, byte value by byte value, against the classes as
// BlockBits defines them.
TEST(BlockClassify, BytesPutEachByteValueInItsClasses) {
  char block[64];
  for (int first = 0; first < 256; first += 64) {
    for (int k = 0; k < 64; ++k) block[k] = static_cast<char>(first + k);
    const BlockBits b = ClassifyBytes(block);
    for (int k = 0; k < 64; ++k) {
      const int c = first + k;
      const auto in = [k](uint64_t mask) { return ((mask >> k) & 1) != 0; };
      const std::string_view structure = "{}[]:,";
      const std::string_view stop = "<>&\xe2";
      SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << c);
      EXPECT_EQ(in(b.quote), c == '"');
      EXPECT_EQ(in(b.backslash), c == '\\');
      EXPECT_EQ(in(b.low), c <= 0x20);
      EXPECT_EQ(in(b.space), c == ' ');
      EXPECT_EQ(in(b.structure), structure.find(static_cast<char>(c)) != std::string_view::npos);
      EXPECT_EQ(in(b.stop), stop.find(static_cast<char>(c)) != std::string_view::npos);
    }
  }
}

TEST(BlockClassify, Sse2MatchesBytesOnEveryWindow) {
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
  if (!__builtin_cpu_supports("sse2")) GTEST_SKIP() << "this processor has no SSE2: ClassifySse2 not run";
  ExpectSameAsBytesOnEveryWindow(ClassifySse2);
#elif defined(__SSE2__)
  ExpectSameAsBytesOnEveryWindow(ClassifySse2);
#else
  GTEST_SKIP() << "built without SSE2: no ClassifySse2 to run";
#endif
}

TEST(BlockClassify, Avx2MatchesBytesOnEveryWindow) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no AVX2: ClassifyAvx2 not run";
  ExpectSameAsBytesOnEveryWindow(ClassifyAvx2);
#else
  GTEST_SKIP() << "not an x86-64 build: no ClassifyAvx2 to run";
#endif
}

// The arithmetic and the one-by-one marking agree on every pattern of
// backslashes in the low 16 bits, the high 16 bits, and across a word's
// edge, and on random words, chained from block to block as the scan does.
TEST(BlockClassify, MarkEscapesMatchesOneByOne) {
  std::vector<uint64_t> words;
  for (uint64_t k = 0; k < (1 << 16); ++k) {
    words.push_back(k);
    words.push_back(k << 48);
    words.push_back((k << 56) | (k >> 8));
  }
  std::mt19937_64 rng(7);
  for (int k = 0; k < 100000; ++k) {
    const uint64_t r = rng();
    words.push_back(r & rng());  // sparse
    words.push_back(r | rng());  // long runs
  }
  bool carry_fast = false, carry_plain = false;
  for (uint64_t w : words) {
    for (bool carry : {false, true}) {
      bool a = carry, b = carry;
      const Escapes fast = MarkEscapes(w, a);
      const Escapes plain = MarkEscapesOneByOne(w, b);
      ASSERT_EQ(fast, plain) << std::hex << "word " << w << " carry " << carry;
      ASSERT_EQ(a, b) << std::hex << "word " << w << " carry " << carry;
    }
    ASSERT_EQ(MarkEscapes(w, carry_fast), MarkEscapesOneByOne(w, carry_plain)) << std::hex << "chained " << w;
  }
}

}  // namespace
}  // namespace wayfern::json::block
