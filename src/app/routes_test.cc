#include "app/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wayfern::app {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
TEST(FillPathTest, SubstitutesAndConsumesFields) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::vector<std::string> escaped, raw;
    std::string path;
  };
  const Case cases[] = {
      {"escaped, every occurrence", "/a/{id}/b/{id}", {"id"}, {}, "/a/x%20y%2Fz/b/x%20y%2Fz"},
      {"raw, inserted unchanged", "/a/{id}/b/{id}", {}, {"id"}, "/a/x y/z/b/x y/z"},
      {"placeholder absent: path unchanged", "/a/{other}", {"id"}, {}, "/a/{other}"},
      {"number inserted as its digits", "/n/{num}", {"num"}, {}, "/n/1.50"},
      {"segment escaping set", "/{all}", {"all"}, {}, "/-._~$&+:=@Az09%2F%3B%2C%3F%25%23%7B%C3%A9%22%5C"},
      {"escaped text is not substituted again", "/{id}/{br}", {"br", "id"}, {}, "/x%20y%2Fz/%7Bid%7D"},
      {"raw text is scanned by later substitutions", "/{br}", {}, {"br", "id"}, "/x y/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldMap fields = {{"id", R"("x y/z")"},
                       {"num", "1.50"},
                       {"all", R"("-._~$&+:=@Az09/;,?%#{\u00e9\"\\")"},
                       {"br", R"("{id}")"},
                       {"keep", "1"}};
    Result<std::string> got = fillPath(c.tmpl, c.escaped, c.raw, fields);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.path);
    for (const auto& name : c.escaped) EXPECT_EQ(fields.count(name), 0u) << name;
    for (const auto& name : c.raw) EXPECT_EQ(fields.count(name), 0u) << name;
    EXPECT_EQ(fields.count("keep"), 1u);
  }
}

TEST(FillPathTest, Errors) {
  struct Case {
    const char* name;
    std::vector<std::string> escaped, raw;
    FieldMap fields;
    std::string error;
  };
  const Case cases[] = {
      {"absent", {"id"}, {}, {}, R"(missing required path parameter "id")"},
      {"in both lists: the first consumes it",
       {"id"},
       {"id"},
       {{"id", "1"}},
       R"(missing required path parameter "id")"},
      {"empty string", {"id"}, {}, {{"id", R"("")"}}, R"(path parameter "id" must not be empty)"},
      {"null, raw", {}, {"id"}, {{"id", "null"}}, R"(path parameter "id" must not be empty)"},
      {"name quoted with escapes", {"a\"b"}, {}, {}, R"(missing required path parameter "a\"b")"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = fillPath("/{id}", c.escaped, c.raw, c.fields);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(JsonScalarTest, DecodesStringsAndKeepsOtherValuesAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"}, {R"("caf\u00e9 \"q\" \/ \n")", "café \"q\" / \n"},
      {R"("")", ""},           {"null", ""},
      {"1.50", "1.50"},        {"-2e10", "-2e10"},
      {"false", "false"},      {R"({"a": [1, 2]})", R"({"a": [1, 2]})"},
      {"[ ]", "[ ]"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(jsonScalar(raw), want) << raw;
}

TEST(ObjectFieldsTest, SplitsMembersKeepingRawValues) {
  Result<FieldMap> got = objectFields(R"({"a": {"x" : 1 }, "b":1.0, "a":"later", "\u0041":null})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (FieldMap{{"a", R"("later")"}, {"b", "1.0"}, {"A", "null"}}));

  for (const char* empty : {"", "null", "{}", " { } "}) {
    got = objectFields(empty);
    ASSERT_TRUE(got.ok()) << Quote(empty) << ": " << got.error().message();
    EXPECT_TRUE(got->empty()) << Quote(empty);
  }
}

TEST(ObjectFieldsTest, NonObjectWrapsTheReadersError) {
  for (const char* raw : {"[]", R"("s")", "0", "false", "{", "  "}) {
    Result<FieldMap> got = objectFields(raw);
    ASSERT_FALSE(got.ok()) << raw;
    const std::string prefix = "payload must be a JSON object: ";
    EXPECT_EQ(got.error().message().rfind(prefix, 0), 0u) << got.error().message();
    Error inner = got.error().Unwrap();
    ASSERT_FALSE(inner.ok()) << raw;
    EXPECT_EQ(got.error().message(), prefix + inner.message());
    EXPECT_FALSE(inner.message().empty()) << raw;
  }
}

TEST(ParseDurationTest, Table) {
  const std::pair<const char*, nanoseconds> good[] = {
      {"60s", 60s},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"-1.5ms", -1500us},
      {"+5m", 5min},
      {"0", 0ns},
      {"-0", 0ns},
      {"2\xc2\xb5s", 2us},
      {"2us", 2us},
      {"300ns", 300ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0.000000001s", 1ns},
      {"1.0000000000000000009h", 1h},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
  };
  for (const auto& [literal, want] : good) {
    Result<nanoseconds> got = parseDuration(literal);
    ASSERT_TRUE(got.ok()) << literal << ": " << got.error().message();
    EXPECT_EQ(got->count(), want.count()) << literal;
  }
  for (const char* literal : {"", "-", "s", "1", "00", "1x", "1S", ".s", "1h 2m", "1h-2m", "9999999999h",
                              "5124096h", "2562047h47m16.854775808s", "99999999999999999999ns"}) {
    Result<nanoseconds> got = parseDuration(literal);
    ASSERT_FALSE(got.ok()) << literal << " gave " << got->count();
    EXPECT_NE(got.error().message().find(Quote(literal)), std::string::npos) << got.error().message();
  }
}

TEST(DurationDeathTest, BadLiteralEndsTheProcessWithStatus2) {
  EXPECT_EQ(dur("60s"), 60s);
  EXPECT_EXIT(dur("1x"), ::testing::ExitedWithCode(2),
              "^wayfern-app: bad generated duration 1x: unknown unit \"x\" in duration \"1x\"\n$");
}

}  // namespace
}  // namespace wayfern::app
