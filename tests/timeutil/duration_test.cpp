/*
 * Checks the duration text parser and formatter against fixed tables of nanosecond counts. The
 * parsing cases pair each text with its expected count and cover signs, fractions, mixed units,
 * both micro signs and the int64 limits. The failure cases pin the exact error text. The
 * formatting cases pin the shortest output, and a last test feeds the formatter's output back into
 * the parser to confirm it gives the same count.
 */
#include "timeutil/duration.h"

#include <gtest/gtest.h>

namespace qvmh::timeutil {
namespace {

using std::chrono::nanoseconds;
constexpr int64_t kSecond = 1'000'000'000;

struct ParseCase {
  std::string_view text;
  int64_t nanos;
};

TEST(ParseDuration, AcceptsDecimalNumbersWithUnits) {
  // "1h2m3s4ms5us6ns" sums to 3723 s plus 4,000,000 + 5,000 + 6 ns; the last case shows that
  // digits below one nanosecond are dropped rather than rejected.
  const ParseCase cases[] = {
      {"0", 0},
      {"5s", 5 * kSecond},
      {"500ms", 500'000'000},
      {"2m", 120 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1.5h", 5400 * kSecond},
      {"+5s", 5 * kSecond},
      {"-1.5s", -1'500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5 * kSecond},
      {"1h2m3s4ms5us6ns", 3723 * kSecond + 4'005'006},
      {"3\u00b5s", 3'000},
      {"3\u03bcs", 3'000},
      {"0.000000001s", 1},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"1.0000000000000000000001s", kSecond},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // The streamed message is built only when the assertion fails, so error() is read only when d
    // holds no value.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

TEST(ParseDuration, RejectsMalformedAndOutOfRangeTexts) {
  // Overflow is reported as an invalid duration, not as a separate error: 3000000h exceeds the
  // 2562047h that the largest int64 count reaches.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"5", "time: missing unit in duration \"5\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"5s\n", "time: unknown unit \"s\\n\" in duration \"5s\\n\""},
  };
  for (const auto& [text, message] : cases) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().Text(), message);
  }
}

TEST(FormatDuration, GivesTheShortestText) {
  // The INT64_MIN text ends in 808 and the INT64_MAX text in 807, so both limits format without
  // overflow.
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\u00b5s"},
      {2'200'000, "2.2ms"},
      {1'500'000'000, "1.5s"},
      {120 * kSecond, "2m0s"},
      {90 * kSecond, "1m30s"},
      {3600 * kSecond, "1h0m0s"},
      {3723 * kSecond + 4'005'006, "1h2m3.004005006s"},
      {-1'500'000'000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds{nanos}), text) << nanos;
  }
}

TEST(FormatDuration, RoundTripsThroughParse) {
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1'234'567}, 61 * kSecond + 5, -7200 * kSecond}) {
    auto back = ParseDuration(FormatDuration(nanoseconds{n}));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace qvmh::timeutil
