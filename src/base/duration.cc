/*
 * Reads a literal from left to right as pairs of number and unit, cutting each part off the front
 * of `s`, and adds them up as unsigned nanoseconds. The sign is taken off first and applied to the
 * sum at the end, so it covers the whole literal and cannot appear between parts.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

namespace wayfern {
namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},         {"us", 1'000},        {"\xc2\xb5s", 1'000},  // µs, MICRO SIGN
    {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view literal) {
  // Magnitudes are summed as unsigned values up to 2^63, the size of the most
  // negative duration; a positive one must stay below it.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto invalid = [&] { return Error::New("invalid duration " + Quote(literal)); };

  std::string_view s = literal;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign, so "-0" passes too; "00" goes on and fails for want of a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Keeps the next step from wrapping: the largest `whole` let through, times ten plus nine,
      // is 2^63 + 1.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    bool has_whole = i > 0;
    s.remove_prefix(i);

    // Up to 18 fraction digits count; further ones are below a nanosecond
    // even in hours and are read and dropped.
    uint64_t frac = 0, scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (scale < 1'000'000'000'000'000'000u) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      has_frac = i > 0;
      s.remove_prefix(i);
    }
    if (!has_whole && !has_frac) return invalid();

    // The unit runs to the next digit or point, so "1h 2m" looks up "h " and is refused.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return Error::New("missing unit in duration " + Quote(literal));
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* u = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == name) u = &candidate;
    }
    if (u == nullptr) return Error::New("unknown unit " + Quote(name) + " in duration " + Quote(literal));

    if (whole > kLimit / u->ns) return invalid();
    uint64_t v = whole * u->ns;
    // The product can pass 64 bits: 18 digits times the 3.6e12 of an hour. For ".5s" it is 5 * 1e9
    // / 10, or 500 ms; what is below a nanosecond is cut off.
    v += static_cast<uint64_t>(static_cast<unsigned __int128>(frac) * u->ns / scale);
    if (v > kLimit) return invalid();
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negated while unsigned, because 2^63 has no positive int64; it comes out as INT64_MIN.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace wayfern
