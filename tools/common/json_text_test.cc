#include "common/json_text.h"

#include <gtest/gtest.h>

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

TEST(ElementsTest, SplitsAnArrayIntoExactValues) {
  Result<std::vector<std::string_view>> e = Elements(R"( [ 1 , "a,]b" ,{"x": [2, 3]}, [ ], -2e5 ] )");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, (std::vector<std::string_view>{"1", R"("a,]b")", R"({"x": [2, 3]})", "[ ]", "-2e5"}));
  EXPECT_TRUE(Elements("[]")->empty());
  EXPECT_EQ(Elements(R"({"a":1})").error().message(), "cannot decode object as an array");
  EXPECT_FALSE(Elements("[1,").ok());
}

}  // namespace
}  // namespace wayfern::tools
