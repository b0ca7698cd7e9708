/*
 * Checks the conversion between duration text such as 1m30s and a signed 64-bit count of
 * nanoseconds, in both directions. Tables cover accepted input, rejected input with its exact
 * error message, and formatting; a last test formats values and parses them back. Much of the care
 * goes to the ends of the range, where the smallest value has a magnitude one greater than the
 * largest.
 */
#include "platform/duration/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vmledger::platform::duration {
namespace {

using std::chrono::nanoseconds;
constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude, 9223372036854775808, doesn't fit in a positive int64, so code that negates first
// and works on the result overflows.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(DurationParseTest, Accepted) {
  struct Case {
    std::string_view in;
    std::int64_t want_ns;
  };
  // The compound row adds up as 3600 + 120 + 3 = 3723 seconds plus 4'005'006 ns. A tenth of a
  // nanosecond is dropped in 1.0000000001s. The long fraction of an hour lies a tiny bit below
  // 1200 s, and plain truncation would give 1'199'999'999'999 ns, yet the expected result is the
  // full 1200 s.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"0m", 0},
      {"90s", 90 * kSec},
      {"1m30s", 90 * kSec},
      {"5m", 300 * kSec},
      {"1.5h", 5400 * kSec},
      {"500ms", kSec / 2},
      {"1ns", 1},
      {"1us", 1000},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"1h2m3s4ms5us6ns", 3723 * kSec + 4'005'006},
      {".5s", kSec / 2},
      {"5.s", 5 * kSec},
      {"-1.5s", -kSec - kSec / 2},
      {"+10s", 10 * kSec},
      {"1.0000000001s", kSec},
      {"0.3333333333333333333h", 1200 * kSec},
      // Fraction digits beyond what 63 bits hold are consumed and ignored.
      {"1.00000000000000000000000000001s", kSec},
      {"9223372036854775807ns", kMax},
      {"9223372036.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const Result<nanoseconds> got = Parse(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->count(), c.want_ns);
  }
}

TEST(DurationParseTest, Rejected) {
  struct Case {
    std::string_view in;
    std::string_view message;
  };
  // The messages quote the whole input, even when only its tail is bad, and show non-ASCII bytes
  // as \x escapes. In "9223372036854775807ns1ns" both parts fit by themselves and only their sum
  // overflows. 2562048h is 9'223'372'800 s, just past the limit of about 9'223'372'036 s.
  const Case cases[] = {
      {"60", R"(time: missing unit in duration "60")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {"-5", R"(time: missing unit in duration "-5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3S", R"(time: unknown unit "S" in duration "3S")"},
      {"1\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s.", R"(time: invalid duration "1s.")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"++1s", R"(time: invalid duration "++1s")"},
      {"quote\"s", R"(time: invalid duration "quote\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const Result<nanoseconds> got = Parse(c.in);
    // The streamed count is evaluated only when the assertion fails, that is when a value is
    // present.
    ASSERT_FALSE(got.ok()) << got->count();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(DurationFormatTest, Forms) {
  struct Case {
    std::int64_t ns;
    std::string_view want;
  };
  // Below one second a single unit with a fraction is used, so 999'999'999 stays in milliseconds.
  // From one minute on, the smaller units are written even when zero: 1m0s, 1h0m0s.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1'500'000, "1.5ms"},
      {250'000'000, "250ms"},
      {999'999'999, "999.999999ms"},
      {kSec, "1s"},
      {kSec + kSec / 2, "1.5s"},
      {kSec + 1, "1.000000001s"},
      {60 * kSec, "1m0s"},
      {90 * kSec, "1m30s"},
      {3600 * kSec, "1h0m0s"},
      {3661 * kSec, "1h1m1s"},
      {-90 * kSec, "-1m30s"},
      {-1'500'000, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(Format(nanoseconds(c.ns)), c.want);
  }
}

TEST(DurationFormatTest, ParsesBackToTheSameValue) {
  // The values pass through the micro sign (1234 ns), a fraction of a second (1.25 s), a day plus
  // 7 ns, and both ends of the range, where a lost digit or an overflow would show.
  for (const std::int64_t ns : {std::int64_t{1}, std::int64_t{1234}, 5 * kSec / 4, 86'400 * kSec + 7, kMax, kMin}) {
    const Result<nanoseconds> back = Parse(Format(nanoseconds(ns)));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace vmledger::platform::duration
