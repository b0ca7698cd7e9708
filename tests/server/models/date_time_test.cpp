/*
 * Checks date-time parsing and writing against each other: a text goes through ParseRfc3339, the
 * resulting fields are compared with known numbers, and the value is written back with
 * AppendRfc3339. A second table holds texts that must be refused with a fixed message, and the
 * last test pins down the default-constructed value.
 */
#include "server/models/date_time.h"

#include <string>

#include <gtest/gtest.h>

namespace vmledger::server::models {
namespace {

// AppendRfc3339 adds to the string it is given, so each call starts from an empty one and the
// result holds this date-time alone.
std::string Format(const DateTime& t) {
  std::string out;
  AppendRfc3339(t, out);
  return out;
}

TEST(DateTimeTest, ParsesStrictRfc3339AndWritesItBack) {
  struct Case {
    std::string_view text;
    // Counted in UTC, with the offset already taken off: 04:01:51+02:00 less 7200 seconds is
    // 02:01:51Z, so both rows expect 1726279311. The offset is kept apart so that the local time
    // can be written back.
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int32_t offset_seconds;
    std::string_view written;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"1970-01-01T00:00:01Z", 1, 0, 0, "1970-01-01T00:00:01Z"},
      {"2024-09-14T02:01:51Z", 1726279311, 0, 0, "2024-09-14T02:01:51Z"},
      {"2024-09-14T04:01:51+02:00", 1726279311, 0, 7200, "2024-09-14T04:01:51+02:00"},
      {"2024-09-13T20:31:51.5-05:30", 1726279311, 500000000, -19800, "2024-09-13T20:31:51.5-05:30"},
      {"2024-09-14T02:01:51.123456789Z", 1726279311, 123456789, 0, "2024-09-14T02:01:51.123456789Z"},
      // Digits beyond nanoseconds are dropped, trailing zeros are not written.
      {"2024-09-14T02:01:51.1234567899Z", 1726279311, 123456789, 0, "2024-09-14T02:01:51.123456789Z"},
      {"2024-09-14T02:01:51.100Z", 1726279311, 100000000, 0, "2024-09-14T02:01:51.1Z"},
      {"2024-09-14T02:01:51-00:00", 1726279311, 0, 0, "2024-09-14T02:01:51Z"},
      // Before 1970 the seconds round down and the fraction counts up from them.
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0, "1969-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", DateTime::kZeroUnixSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00+01:00", -62167222800, 0, 3600, "0000-01-01T00:00:00+01:00"},
      {"9999-12-31T23:59:59.999999999-23:59", 253402387139, 999999999, -86340,
       "9999-12-31T23:59:59.999999999-23:59"},
      {"2000-02-29T12:00:00Z", 951825600, 0, 0, "2000-02-29T12:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRfc3339(c.text);
    // The value may be read only after a successful parse, so a failure here has to end the test;
    // the rows after it are then not run.
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset_seconds, c.offset_seconds);
    EXPECT_EQ(Format(*t), c.written);
  }
}

TEST(DateTimeTest, RejectsAnythingElse) {
  for (std::string_view text : {"", "2024-09-14", "2024-09-14T02:01:51", "2024-09-14T02:01Z",
                                "2024-09-14 02:01:51Z", "2024-09-14t02:01:51Z", "2024-09-14T02:01:51z",
                                "24-09-14T02:01:51Z", "2024-9-14T02:01:51Z", "2024-09-14T02:01:51.Z",
                                "2024-09-14T02:01:51,1Z", "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z",
                                "2024-04-31T00:00:00Z", "1900-02-29T00:00:00Z", "2024-09-00T00:00:00Z",
                                "2024-09-14T24:00:00Z", "2024-09-14T23:60:00Z", "2024-09-14T23:59:60Z",
                                "2024-09-14T02:01:51+2:00", "2024-09-14T02:01:51+02", "2024-09-14T02:01:51+0200",
                                "2024-09-14T02:01:51+24:00", "2024-09-14T02:01:51+02:60", "2024-09-14T02:01:51Z ",
                                " 2024-09-14T02:01:51Z", "2024-09-14T02:01:51ZZ", "+2024-09-14T02:01:51Z",
                                "2024-09-14T02:01:51UTC", "１９７０-01-01T00:00:00Z"}) {
    SCOPED_TRACE(text);
    auto t = ParseRfc3339(text);
    ASSERT_FALSE(t.ok());
    // The message quotes the input unchanged, including stray spaces, and an empty input shows as
    // a bare pair of quotes.
    EXPECT_EQ(t.error().message(), "\"" + std::string(text) + "\" is not an RFC 3339 date-time");
  }
}

TEST(DateTimeTest, ZeroValue) {
  const DateTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(Format(zero), "0001-01-01T00:00:00Z");
  // The seconds alone do not decide: one nanosecond past the zero instant already counts as a set
  // time.
  EXPECT_FALSE((DateTime{.unix_seconds = DateTime::kZeroUnixSeconds, .nanos = 1}).IsZero());
}

}  // namespace
}  // namespace vmledger::server::models
