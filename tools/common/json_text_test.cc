#include "common/json_text.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace wayfern::tools {
namespace {

TEST(ReformatTest, KeepsTokensAndChangesOnlyLayout) {
  struct Case {
    std::string in, compact, indented;
  } cases[] = {
      {" {\"a\" : [1, 2.50e+3 ,true],\t\"b\":{ }, \"c\":[ ]}\n", R"({"a":[1,2.50e+3,true],"b":{},"c":[]})",
       "{\n  \"a\": [\n    1,\n    2.50e+3,\n    true\n  ],\n  \"b\": {},\n  \"c\": []\n}"},
      // Structural bytes, escapes and non-ASCII inside strings are not touched.
      {R"(["a, {b}: [c]", "q\"\\\u003c", "é"])", R"(["a, {b}: [c]","q\"\\\u003c","é"])",
       "[\n  \"a, {b}: [c]\",\n  \"q\\\"\\\\\\u003c\",\n  \"é\"\n]"},
      {" -0.0 ", "-0.0", "-0.0"},
      {R"({"k":{"n":null}})", R"({"k":{"n":null}})", "{\n  \"k\": {\n    \"n\": null\n  }\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*Reformat(c.in, 0), c.compact) << c.in;
    EXPECT_EQ(*Reformat(c.in, 2), c.indented) << c.in;
  }
}

TEST(ReformatTest, ReadableStringsShowWhatEscapesStandFor) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // What the app escapes on the wire.
      {R"("?a=1\u0026b={b}")", R"("?a=1&b={b}")"},
      {R"("\u003cb\u003e")", R"("<b>")"},
      {R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {R"("\u00e9\u00C9\u00a0\/")", "\"\xc3\xa9\xc3\x89\xc2\xa0/\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      // An escaped backslash before "u0026" is no escape of &.
      {R"("\\u0026")", R"("\\u0026")"},
      // Kept as written: quote, backslash and control characters, however
      // spelt, and lone surrogates.
      {R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
      {R"("\u0022\u005C\u0000\u001f\u007f\u0085\u009F")", R"("\u0022\u005C\u0000\u001f\u007f\u0085\u009F")"},
      {R"("\ud800 \udc00 \ud800\u0041 \ud83d\ud83d\ude00")", "\"\\ud800 \\udc00 \\ud800A \\ud83d\xf0\x9f\x98\x80\""},
      // Bytes that were not escaped are copied, valid UTF-8 or not.
      {"\"\xc3\xa9 \xff\"", "\"\xc3\xa9 \xff\""},
      // Keys too; numbers and layout as ever.
      {R"({"\u0026":[1.0e1,"\u003e"]})", "{\n  \"&\": [\n    1.0e1,\n    \">\"\n  ]\n}"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = Reformat(c.in, 2, Strings::kReadable);
    ASSERT_TRUE(out.ok()) << c.in;
    EXPECT_EQ(*out, c.out) << c.in;
    // Still JSON, and of the same strings.
    ASSERT_TRUE(json::Valid(*out)) << *out;
    if (c.in[0] == '"') {
      EXPECT_EQ(json::DecodeString(*out), json::DecodeString(c.in)) << c.in;
    }
  }
}

TEST(ReformatTest, RefusesWhatIsNotOneJsonValue) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "'x'"}) {
    EXPECT_FALSE(Reformat(bad, 2).ok()) << bad;
  }
}

TEST(ReformatTest, DeepNestingNeedsNoStack) {
  const size_t depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(*Reformat(deep, 0), deep);
}

// Indenting every level would write depth x 2 spaces per line, the square
// of the depth in all: past kMaxIndentDepth values stay compact, so the
// output is a bounded multiple of the input whatever the shape.
TEST(ReformatTest, OutputStaysWithinAMultipleOfTheInputAtAnyDepth) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string objects = repeat("{\"a\":", 5000) + "1" + std::string(5000, '}');
  const std::string deep_array = std::string(5000, '[') + repeat("1,", 5000) + "1" + std::string(5000, ']');
  const std::string wide_at_the_limit =
      std::string(kMaxIndentDepth, '[') + repeat("[1],", 5000) + "[1]" + std::string(kMaxIndentDepth, ']');
  // Each input byte gives at most a line feed, the indent of the deepest
  // laid-out level, itself and a space.
  const size_t bound = 2 * kMaxIndentDepth + 3;
  for (const std::string* in : {&objects, &deep_array, &wide_at_the_limit}) {
    for (Strings strings : {Strings::kAsWritten, Strings::kReadable}) {
      Result<std::string> out = Reformat(*in, 2, strings);
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_LE(out->size(), bound * in->size()) << in->substr(0, 40);
      EXPECT_EQ(*Reformat(*out, 0), *Reformat(*in, 0));  // the same value
    }
  }
  // A body nested deeply in fact: laid out to the limit, then compact.
  EXPECT_EQ(*Reformat(R"({"a":[{"b":{"c":[[[[[[1,2]]]]]]}}]})", 2),
            "{\n"
            "  \"a\": [\n"
            "    {\n"
            "      \"b\": {\n"
            "        \"c\": [\n"
            "          [\n"
            "            [\n"
            "              [\n"
            "                [[1,2]]\n"
            "              ]\n"
            "            ]\n"
            "          ]\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace wayfern::tools
