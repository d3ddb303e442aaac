#include "json/block_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace wayfern::json::block {
namespace {

// Texts whose verdict or compaction turns on a byte the block scan could
// misplace: escapes and backslash runs, strings that open or close near a
// block's edge, numbers and literals cut by one, control bytes, and the
// multi-byte sequences compaction rewrites.
std::vector<std::string> Texts() {
  std::vector<std::string> texts = {
      "0", "-0", "1.5e+3", "true", "null", "\"\"", "{}", "[ ]", "01", "1.", "-", "tru", "truex", "[1,]", "{\"a\":1,}",
      "{a:1}", "{\"a\"}", "[1 2]", "1 2", "{} {}", "[", "]", "{\"a\":", "\"unterminated", "\"bad \\x escape\"",
      "\"\\u12G4\"", "\"\\u00e9\\ud834\\udd1e\"", "[\"\\\\\",\"\\\\\\\"\"]", "\"\\\"", "\"\\\\\"",
      "{\"k\" : \"v\" , \"k\":1}", "[1,{\"b\":[true,false,null]},\"<>&\"]", "\"tab\tinside\"", "[1,\t2\r\n]",
      "[1\x01]", "\"\x7f\x80\xff\"", "\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa7\xe2\"", "[\"a\"\"b\"]", "[1\"a\"]",
      "{\"a\":1}x", "{\"a\":{\"b\":{\"c\":[[[]]]}}}", "[-1.5e-3,0.0,1E9]", "[1e,2]", "[0x10]",
  };
  // A backslash run of each length ending at each place near a block's
  // edge, inside a string that may or may not then close.
  for (int len = 1; len <= 4; ++len) {
    texts.push_back("[\"" + std::string(60, 'a') + std::string(len, '\\') + "\"]");
    texts.push_back("[\"" + std::string(61, 'a') + std::string(len, '\\') + "\",\"x\"]");
  }
  // A long document with every class of byte, longer than a few blocks.
  std::string doc = "{\"list\" : [";
  for (int i = 0; i < 20; ++i) {
    doc += "{\"id\": " + std::to_string(i) + ", \"t\":\"<b>\\\"q\\\"</b> & \xe2\x80\xa8 caf\xc3\xa9\\n\"},\n ";
  }
  doc += "null], \"end\" :true}";
  texts.push_back(doc);
  return texts;
}

// Each text at every alignment within a block, and a plain verdict for it.
void ExpectAgreesWithPlainScan(Path path) {
  for (const std::string& text : Texts()) {
    for (size_t shift = 0; shift < 64; ++shift) {
      const std::string shifted = std::string(shift, ' ') + text;
      const bool want = CheckPlain(shifted).ok();
      EXPECT_EQ(Valid(shifted, path), want) << "shift " << shift << ": " << text;
      std::string got, reference;
      EXPECT_EQ(Compact(shifted, got, SIZE_MAX, path), want) << "shift " << shift << ": " << text;
      if (want) {
        ASSERT_TRUE(Compact(text, reference, SIZE_MAX, Path::kBytes));
        EXPECT_EQ(got, reference) << "shift " << shift << ": " << text;
      }
    }
  }
}

TEST(BlockScan, BytesAgreeWithThePlainScan) { ExpectAgreesWithPlainScan(Path::kBytes); }

TEST(BlockScan, Sse2AgreesWithThePlainScan) {
  if (!Available(Path::kSse2)) GTEST_SKIP() << "no SSE2 in this build or on this processor: the SSE2 scan not run";
  ExpectAgreesWithPlainScan(Path::kSse2);
}

TEST(BlockScan, Avx2AgreesWithThePlainScan) {
  if (!Available(Path::kAvx2)) GTEST_SKIP() << "no AVX2 on this processor: the AVX2 scan not run";
  ExpectAgreesWithPlainScan(Path::kAvx2);
}

TEST(BlockScan, CompactStopsAtTheLimit) {
  const std::string text = "[\"<<<<\", 1]";  // compact: 30 bytes
  std::string out;
  EXPECT_TRUE(Compact(text, out, 30));
  EXPECT_EQ(out, "[\"\\u003c\\u003c\\u003c\\u003c\",1]");
  out.clear();
  EXPECT_FALSE(Compact(text, out, 29));
}

// The members of the outer two levels of objects, with their values as
// written and compact, wherever the text falls against the blocks.
TEST(BlockScan, SplitFindsTheTwoOuterLevelsOfMembers) {
  const std::string text =
      "{ \"a\" : 1 ,\"b\":{\"x\" : [1, {\"deep\":2}] , \"y\":\"<\"} ,\n"
      "\"c\":[{\"z\":1}], \"d\" : {} , \"e\\u0041\":\"\xe2\x80\xa8\" }";
  struct Want {
    size_t parent;
    std::string key, value, compact;
  };
  const std::vector<Want> want = {
      {Split::kTop, "a", "1", "1"},
      {Split::kTop, "b", "{\"x\" : [1, {\"deep\":2}] , \"y\":\"<\"}", "{\"x\":[1,{\"deep\":2}],\"y\":\"\\u003c\"}"},
      {1, "x", "[1, {\"deep\":2}]", "[1,{\"deep\":2}]"},
      {1, "y", "\"<\"", "\"\\u003c\""},
      {Split::kTop, "c", "[{\"z\":1}]", "[{\"z\":1}]"},
      {Split::kTop, "d", "{}", "{}"},
      {Split::kTop, "eA", "\"\xe2\x80\xa8\"", "\"\\u2028\""},
  };
  for (size_t shift = 0; shift < 64; ++shift) {
    const std::string shifted = std::string(shift, ' ') + text;
    json::Split split;
    ASSERT_TRUE(SplitCompact(shifted, split)) << shift;
    std::string compact;
    ASSERT_TRUE(AppendCompact(compact, shifted).ok());
    EXPECT_EQ(split.compact, compact) << shift;
    ASSERT_EQ(split.members.size(), want.size()) << shift;
    for (size_t i = 0; i < want.size(); ++i) {
      const json::Split::Member& m = split.members[i];
      EXPECT_EQ(m.parent, want[i].parent) << shift << " " << i;
      EXPECT_EQ(Split::KeyOf(shifted, m), want[i].key) << shift << " " << i;
      EXPECT_EQ(Split::ValueOf(shifted, m), want[i].value) << shift << " " << i;
      EXPECT_EQ(split.CompactOf(m), want[i].compact) << shift << " " << i;
    }
  }
}

TEST(BlockScan, SplitOfAnythingButAnObjectHasNoMembers) {
  for (const char* text : {"[{\"a\":1}]", "\"{\\\"a\\\":1}\"", "null", "  7 "}) {
    json::Split split;
    ASSERT_TRUE(SplitCompact(text, split)) << text;
    EXPECT_TRUE(split.members.empty()) << text;
  }
  json::Split split;
  EXPECT_FALSE(SplitCompact("{\"a\":1,}", split));
  EXPECT_FALSE(SplitCompact("{\"a\\x\":1}", split));
}

// A member limit stops the split at the first member past it, whether the
// rest is valid or not; up to the limit the split is whole. Members of the
// second level count too.
TEST(BlockScan, SplitStopsPastItsMemberLimit) {
  struct Case {
    const char* text;
    size_t limit;
    bool ok, crowded;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2},"d":3})", 4, true, false},
      {R"({"a":1,"b":{"c":2},"d":3})", 3, false, true},
      {R"({"a":1,"b":{"c":2},"d":3})", 1, false, true},
      {R"({"a":1,"b":2,"c":})", 2, false, true},  // invalid past the limit: not looked at
      {R"({"a":,"b":2,"c":3})", 2, false, false},  // invalid before it
      {R"([1,2,3,4,5])", 0, true, false},          // no members at all
  };
  for (const Case& c : cases) {
    json::Split split;
    EXPECT_EQ(SplitCompact(c.text, split, c.limit), c.ok) << c.text << " " << c.limit;
    EXPECT_EQ(split.crowded, c.crowded) << c.text << " " << c.limit;
    if (c.ok) {
      json::Split whole;
      ASSERT_TRUE(SplitCompact(c.text, whole));
      EXPECT_EQ(split.members.size(), whole.members.size()) << c.text;
    }
  }
}

}  // namespace
}  // namespace wayfern::json::block
