/*
 * Tests the JSON functions from raw text up to typed records: checking, compacting, encoding and
 * decoding strings, splitting objects and arrays, reading integers and filling a struct. Valid and
 * Check set the standard for the rest, since a failed AppendCompact must give the very message
 * Check gives for the same text, and CheckPlain must agree with Valid on nested input. Many of the
 * append tests start from a non-empty buffer, which shows both that output goes after what is
 * there and that a failure leaves it alone. The tests share no state and can run in any order.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace wayfern::json {
namespace {

TEST(JsonCheck, AcceptsExactlyOneValue) {
  // The grammar alone decides: a repeated key and bytes that are not UTF-8 both pass.
  const char* valid[] = {
      "0",
      "-0",
      "1.5e+3",
      "-12.50",
      "1E9",
      "true",
      "false",
      "null",
      "\"\"",
      "\"a\\u00e9\\n\"",
      " {} ",
      "\t[ ]\r\n",
      "{\"a\":[1,{\"b\":null}],\"c\":\"x\"}",
      "[1 , 2 ,3]",
      "\"\xff\xfe invalid UTF-8 is tolerated\"",
      "{\"k\" : \"v\" , \"k\":1}",
  };
  for (const char* t : valid) EXPECT_TRUE(Valid(t)) << t;
  // Near misses of the list above. A raw tab inside a string fails although a tab between tokens
  // is white space, and a leading byte order mark is not skipped.
  const char* invalid[] = {
      "",
      "   ",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "tru",
      "nul",
      "True",
      "[1,]",
      "{\"a\":1,}",
      "{a:1}",
      "{\"a\"}",
      "[1 2]",
      "{} {}",
      "1 2",
      "\"unterminated",
      "\"tab\tinside\"",
      "\"bad \\x escape\"",
      "\"\\u12G4\"",
      "[",
      "{\"a\":",
      "\xef\xbb\xbf{}",
      "{\"a\":1}x",
  };
  for (const char* t : invalid) EXPECT_FALSE(Valid(t)) << t;
}

TEST(JsonCheck, DeepNestingEndsWithoutCrashing) {
  // A checker that recursed once per bracket could run out of stack here. Closing the same text
  // makes it valid, so the first refusal comes from the missing closers and not from a depth
  // limit.
  std::string deep(500000, '[');
  EXPECT_FALSE(Valid(deep));
  deep += std::string(500000, ']');
  EXPECT_TRUE(Valid(deep));
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  // The text stops right after a colon, 200000 objects deep; the message must name the early end,
  // not the depth.
  EXPECT_EQ(Check(objects).message(), "unexpected end of JSON input");
}

// The innermost 64 open brackets are held apart from the ones outside them:
// each level's kind must come back right as the nesting crosses that line,
// both for its closer and for what may follow a comma in it.
TEST(JsonCheck, MixedNestingKeepsEachLevelsKindAtEveryDepth) {
  for (size_t depth : {1, 2, 63, 64, 65, 66, 127, 128, 129, 300}) {
    std::string text;
    std::vector<bool> objects;
    for (size_t i = 0; i < depth; ++i) {
      // 7 leaves 1 when divided by 3, so every third level is an object and depth shifts which
      // ones: depth 64 gives levels 2, 5, 8 and so on. As 64 is not a multiple of 3, the level 64
      // further in from an object is an array, so confusing the two would show.
      objects.push_back((i * 7 + depth) % 3 == 0);  // an irregular mix
      text += objects.back() ? "{\"k\":" : "[";
    }
    text += "1";
    std::vector<size_t> closers;
    // Testing before decrementing lets the unsigned index reach 0 without wrapping. Depth 2 builds
    // [{"k":1,"z":2},2].
    for (size_t i = depth; i-- > 0;) {
      // The part after the comma is legal only in its own kind of bracket, so a level remembered
      // wrongly fails here even before its closer.
      text += objects[i] ? ",\"z\":2" : ",2";
      // Taken before the closer is appended, so it is the closer's own index.
      closers.push_back(text.size());
      text += objects[i] ? "}" : "]";
    }
    EXPECT_TRUE(Valid(text)) << depth;
    EXPECT_TRUE(CheckPlain(text).ok()) << depth;
    for (size_t at : closers) {
      std::string bad = text;
      // Only one closer changes kind; the length and all other brackets stay right, so a refusal
      // can only come from that level.
      bad[at] = bad[at] == '}' ? ']' : '}';
      EXPECT_FALSE(Valid(bad)) << depth << " " << at;
      EXPECT_FALSE(CheckPlain(bad).ok()) << depth << " " << at;
    }
  }
}

// Only white space outside strings and the escaped characters may change: 1.50 and -0 keep their
// spelling, keys keep their order, and escapes already present are not decoded. The em dash shares
// its first two bytes with U+2028 and U+2029, so the third byte has to decide.
TEST(JsonCompact, DropsSpaceEscapesHtmlAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" { \"b\" : 1 ,\n\"a\" : [ 1.50 , -0 ] } ", "{\"b\":1,\"a\":[1.50,-0]}"},
      {"\"<b>&</b>\"", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""},
      {"\"keep \\u00e9 and \\\" and \\\\ as written\"", "\"keep \\u00e9 and \\\" and \\\\ as written\""},
      {"\"sep\xe2\x80\xa8par\xe2\x80\xa9\"", "\"sep\\u2028par\\u2029\""},
      {"\"spaces  inside stay\"", "\"spaces  inside stay\""},
      {"\"\xff raw bytes copied\"", "\"\xff raw bytes copied\""},
      {"{\"z\":{\"y\":1,\"x\":2}}", "{\"z\":{\"y\":1,\"x\":2}}"},
      {"1e5", "1e5"},
      {"\"em \u2014 dash, cut \xe2\x80\"", "\"em \u2014 dash, cut \xe2\x80\""},
      {R"([ "\\" , "\\<" ,"\"&" ])", R"(["\\","\\\u003c","\"\u0026"])"},
      {R"({ "<k>" : "v" })", R"({"\u003ck\u003e":"v"})"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    ASSERT_TRUE(AppendCompact(out, c.in).ok()) << c.in;
    EXPECT_EQ(out, "prefix" + c.want) << c.in;
  }
}

// A failure appends nothing, and the error is the one Check gives.
TEST(JsonCompact, FailureAnywhereAppendsNothing) {
  // Puts the fault well after text that could already have been written, so leftovers of a partial
  // write would show in the output.
  const std::string long_run(100, 'x');
  const std::string bad[] = {
      "{\"a\":}",
      "[\"<ok>\", tru]",
      "{\"k\": \"a&b\xe2\x80\xa8" + long_run + "\n\"}",
      "[\"" + long_run + "\\q\"]",
      "{\"a\": [1, {\"b\": \"" + long_run + "\"}]} x",
      "[1, 2, \"" + long_run,
      "[[[\"<\"]]",
  };
  for (const auto& in : bad) {
    std::string out = "keep";
    Error err = AppendCompact(out, in);
    ASSERT_FALSE(err.ok()) << in;
    EXPECT_EQ(err.message(), Check(in).message()) << in;
    EXPECT_EQ(out, "keep") << in;
  }
}

// With a size limit, the output is exactly the unlimited one when it fits,
// and ErrTooLarge() otherwise, with nothing appended and no more built on the
// way than the limit or the input allow, doubling aside: a text of escapes
// would otherwise grow sixfold.
TEST(JsonBounded, WritesWhatFitsAndStopsAtTheLimit) {
  const std::string escapes(1000, '<');  // 6000 bytes once escaped
  const struct {
    std::string raw;
    // Counts the whole string, including the 4 bytes of "keep" already there. The escaped array
    // needs 6000 bytes plus two quotes and two brackets, so 4 + 6004 fits and one less does not.
    size_t max;
    bool fits;
  } compact[] = {
      {R"({"a": [1, 2]})", 4 + 11, true},  // {"a":[1,2]} after "keep"
      {R"({"a": [1, 2]})", 4 + 10, false},
      {"[\"" + escapes + "\"]", 4 + 6004, true},
      {"[\"" + escapes + "\"]", 4 + 6003, false},
      {"\"" + escapes + "\"", 4 + 100, false},
      {"[" + std::string(5000, '1') + "]", 4 + 100, false},
  };
  for (const auto& c : compact) {
    SCOPED_TRACE(c.raw.substr(0, 20) + " within " + std::to_string(c.max));
    std::string out = "keep";
    Error err = AppendCompact(out, c.raw, c.max);
    if (c.fits) {
      std::string want = "keep";
      ASSERT_TRUE(AppendCompact(want, c.raw).ok());
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(out, want);
    } else {
      EXPECT_TRUE(err.Is(ErrTooLarge())) << err.message();
      EXPECT_EQ(out, "keep");
      // Capacity shows how much was built even after the text is taken back. For the 1002-byte
      // string with a limit of 104 the bound is 2 * 1002 + 64 = 2068, far below the 6002 bytes of
      // full output.
      EXPECT_LT(out.capacity(), 2 * std::max(c.max, c.raw.size()) + 64) << "built far past the limit";
    }
  }
  // The text is checked whole before any of it is written: an error
  // anywhere, even past the limit, reads as itself.
  for (const std::string& bad : {"[tru, \"" + escapes + "\"]", "[\"" + escapes + "\", tru]"}) {
    std::string out = "keep";
    EXPECT_EQ(AppendCompact(out, bad, 100).message(), Check(bad).message());
    // Without this, two calls that both answered ErrTooLarge() would pass the comparison above.
    EXPECT_FALSE(Check(bad).Is(ErrTooLarge()));
    EXPECT_EQ(out, "keep");
  }

  // The quotes make it 6002 bytes after "keep": an exact fit, one byte short, and far too small.
  for (size_t max : {size_t{4 + 6002}, size_t{4 + 6001}, size_t{50}}) {
    std::string str = "keep";
    const bool fits = AppendString(str, escapes, max);
    EXPECT_EQ(fits, max >= 4 + 6002) << max;
    EXPECT_EQ(str.size(), fits ? 4 + 6002 : 4) << max;
    if (!fits) {
      EXPECT_LT(str.capacity(), 2 * std::max(max, escapes.size()) + 64) << max;
    }
  }
}

// Text is scanned many bytes at a time: what needs a look must be found
// wherever it falls in a block, across the edge between two blocks, and at
// the end of the text.
TEST(JsonCompact, FindsWhatNeedsALookAtEveryOffset) {
  for (size_t pos = 0; pos < 140; ++pos) {
    // Pad and tail add up to 139 bytes, so the length around the case stays the same while its
    // position moves.
    const std::string pad(pos, 'a'), tail(139 - pos, 'b');
    // The case of three backslashes, a quote and < is an escaped backslash, then an escaped quote:
    // the string goes on, and the < must still be escaped. The characters in "$:=?" need no escape
    // and must come through unchanged.
    struct Case {
      std::string in, want;
    } cases[] = {
        {"<", "\\u003c"},
        {">", "\\u003e"},
        {"&", "\\u0026"},
        {"$:=?", "$:=?"},
        {"\xe2\x80\xa9", "\\u2029"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xe2\x80", "\xe2\x80"},
        {"\\\"", "\\\""},
        {"\\\\", "\\\\"},
        {"\\\\\\\"<", "\\\\\\\"\\u003c"},
        {"  \\u0026 ", "  \\u0026 "},
    };
    for (const auto& c : cases) {
      std::string out;
      ASSERT_TRUE(AppendCompact(out, "\"" + pad + c.in + tail + "\"").ok()) << pos << " " << c.in;
      EXPECT_EQ(out, "\"" + pad + c.want + tail + "\"") << pos;
    }
    EXPECT_FALSE(Valid("\"" + pad + "\n" + tail + "\"")) << pos;
    std::string out;
    EXPECT_FALSE(AppendCompact(out, "\"" + pad + "\n" + tail + "\"").ok()) << pos;
    EXPECT_FALSE(Valid("\"" + pad)) << pos;
    // The text ends in the middle of an escape, with nothing after the backslash.
    EXPECT_FALSE(Valid("\"" + pad + "\\")) << pos;

    // White space outside strings, and strings that start or end near the
    // edge of a block.
    const std::string spaces(pos, ' ');
    // The padded string ends in an escaped backslash, so the quote after it does close the string;
    // taking it for an escaped quote would swallow the rest of the array.
    const std::string doc = "[" + spaces + "\"<\"" + spaces + ",\"" + pad + "\\\\\"," + spaces + "{\"k\" :\t\"&\"}]";
    out.clear();
    ASSERT_TRUE(AppendCompact(out, doc).ok()) << pos;
    EXPECT_EQ(out, "[\"\\u003c\",\"" + pad + "\\\\\",{\"k\":\"\\u0026\"}]") << pos;
  }
}

TEST(JsonString, EncodesWithTheExactEscapeSet) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\" b\\", "\"q\\\" b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"a\xffz", "\"a\\ufffdz\""},
      {"\xc3", "\"\\ufffd\""},                        // truncated sequence
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong form
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonString, DecodesEscapesAndReplacesWhatIsNotText) {
  struct Case {
    std::string token, want;
  } cases[] = {
      {"\"\"", ""},
      {"\"a\\\"b\\\\c\\/d\"", "a\"b\\c/d"},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"\\u0041\\u00e9\\u20AC\"", "A\xc3\xa9\xe2\x82\xac"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\ud83d\"", "\xef\xbf\xbd"},
      {"\"\\ud83dx\"", "\xef\xbf\xbdx"},
      {"\"\\ud83d\\u0041\"",
       "\xef\xbf\xbd"
       "A"},
      {"\"\\ude00\\ud83d\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"a\xff\xfe"
       "b\"",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\\u0000\"", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    // Lone surrogates and stray bytes still count as valid JSON; replacing them is left to
    // decoding.
    ASSERT_TRUE(Valid(c.token)) << c.token;
    EXPECT_EQ(DecodeString(c.token), c.want) << c.token;
  }
}

TEST(JsonMembers, SplitsIntoRawValuesInOrder) {
  auto m = Members(" { \"b\" : [ 1, 2 ] , \"a\":\"x\",\"\\u0062\":{ \"n\" : null } } ");
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "b");
  EXPECT_EQ((*m)[0].value, "[ 1, 2 ]");
  EXPECT_EQ((*m)[1].key, "a");
  EXPECT_EQ((*m)[1].value, "\"x\"");
  EXPECT_EQ((*m)[2].key, "b");  // escaped key decoded; duplicates kept for the caller
  EXPECT_EQ((*m)[2].value, "{ \"n\" : null }");

  // null reads as an object without members, while other kinds, cut-off text and empty text are
  // errors.
  EXPECT_TRUE(Members("null")->empty());
  EXPECT_TRUE(Members("{}")->empty());
  for (const char* bad : {"[]", "\"s\"", "1", "true", "{", ""}) EXPECT_FALSE(Members(bad).ok()) << bad;
  EXPECT_EQ(Members("[1]").error().message(), "cannot decode array as an object");
}

TEST(JsonElements, SplitsAnArrayIntoExactValues) {
  Result<std::vector<std::string_view>> e = Elements(R"( [ 1 , "a,]b" ,{"x": [2, 3]}, [ ], -2e5 ] )");
  ASSERT_TRUE(e.ok());
  // A comma or bracket inside a string or a nested value does not split. White space around an
  // element is dropped, but within it is kept.
  EXPECT_EQ(*e, (std::vector<std::string_view>{"1", R"("a,]b")", R"({"x": [2, 3]})", "[ ]", "-2e5"}));
  EXPECT_TRUE(Elements("[]")->empty());
  EXPECT_EQ(Elements(R"({"a":1})").error().message(), "cannot decode object as an array");
  EXPECT_FALSE(Elements("[1,").ok());
}

TEST(JsonInt64, TakesOnlyIntegerLiteralsInRange) {
  EXPECT_EQ(*ParseInt64("0"), 0);
  EXPECT_EQ(*ParseInt64("-0"), 0);
  EXPECT_EQ(*ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  // The first two lie one past each end of the range. 1.0 and 1e2 are whole numbers in value but
  // are refused for their spelling.
  for (const char* bad :
       {"9223372036854775808", "-9223372036854775809", "1.5", "1.0", "1e2", "\"1\"", "", "01"}) {
    EXPECT_FALSE(ParseInt64(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseInt64("1.5").error().message(), "cannot decode number 1.5 as a 64-bit integer");
  // A long literal is shown by its start and its length, not whole.
  EXPECT_EQ(ParseInt64("1" + std::string(1 << 20, '0')).error().message(),
            "cannot decode number 1" + std::string(31, '0') + "... (1048577 characters) as a 64-bit integer");
}

// Its defaults are what a test sees for a field the text never set.
struct Rec {
  std::string name;
  int64_t count = 0;
  std::string raw;
};

// The table holds pointers into *r, through which DecodeRecord stores what it reads, so r must be
// valid for the whole call.
Error DecodeRec(std::string_view text, Rec* r) {
  using T = Field::Type;
  const std::array<Field, 3> fields = {{
      {"name", T::kString, &r->name},
      {"count", T::kInt64, &r->count},
      {"raw", T::kRaw, &r->raw},
  }};
  return DecodeRecord(text, fields);
}

TEST(JsonRecord, MatchesKeysExactlyThenWithoutCase) {
  // Keys without a field are ignored, and "nam" does not match as a prefix. When two keys reach
  // one field the later wins, except that null leaves a string as it was; a raw field instead
  // takes the text null itself.
  struct Case {
    const char* text;
    bool ok;
    Rec want;
  } cases[] = {
      {"{\"name\":\"a\",\"count\":3,\"raw\":{ \"x\" : 1 }}", true, {"a", 3, "{ \"x\" : 1 }"}},
      {"{\"NAME\":\"caps\",\"Count\":-4}", true, {"caps", -4, ""}},
      {"{\"name\":\"first\",\"NAME\":\"later wins\"}", true, {"later wins", 0, ""}},
      {"{\"name\":\"kept\",\"name\":null}", true, {"kept", 0, ""}},
      {"{\"raw\":null}", true, {"", 0, "null"}},
      {"{\"other\":[1,2],\"nam\":\"x\"}", true, {"", 0, ""}},
      {"null", true, {"", 0, ""}},
      {"{\"name\":\"bad \\ud800 \xff\"}", true, {"bad \xef\xbf\xbd \xef\xbf\xbd", 0, ""}},
      {"{\"name\":5}", false, {}},
      {"{\"count\":1.5}", false, {}},
      {"{\"count\":1e2}", false, {}},
      {"{\"count\":\"7\"}", false, {}},
      {"{\"count\":99999999999999999999}", false, {}},
      {"[]", false, {}},
      {"\"x\"", false, {}},
      {"{} x", false, {}},
  };
  for (const auto& c : cases) {
    // A new record per case, so no value carries over from the one before.
    Rec r;
    Error err = DecodeRec(c.text, &r);
    EXPECT_EQ(err.ok(), c.ok) << c.text << ": " << err.message();
    // After an error the record's contents are not compared, so these cases promise nothing about
    // a partly filled one.
    if (!c.ok || !err.ok()) continue;
    EXPECT_EQ(r.name, c.want.name) << c.text;
    EXPECT_EQ(r.count, c.want.count) << c.text;
    EXPECT_EQ(r.raw, c.want.raw) << c.text;
  }
}

}  // namespace
}  // namespace wayfern::json
