/*
 * Runs ParseDuration over literals with known values and literals it must refuse, among them both
 * ends of the int64 range and the first value past the positive end.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace wayfern {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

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
    Result<nanoseconds> got = ParseDuration(literal);
    ASSERT_TRUE(got.ok()) << literal << ": " << got.error().message();
    EXPECT_EQ(got->count(), want.count()) << literal;
  }
  // "5124096h" is just over 2^64 ns and would wrap to about 25 minutes if multiplied unchecked;
  // the last literal passes the limit while its digits are still being read.
  for (const char* literal : {"", "-", "s", "1", "00", "1x", "1S", ".s", "1h 2m", "1h-2m", "9999999999h",
                              "5124096h", "2562047h47m16.854775808s", "99999999999999999999ns"}) {
    Result<nanoseconds> got = ParseDuration(literal);
    ASSERT_FALSE(got.ok()) << literal << " gave " << got->count();
    // The message must quote the whole literal, not the part left to parse.
    EXPECT_NE(got.error().message().find(Quote(literal)), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace wayfern
