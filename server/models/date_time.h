#pragma once
// The date-time of the event model: an instant with nanosecond precision and the UTC offset it
// was written with, read from and written as RFC 3339 text. A plain value.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vmledger::server::models {

struct DateTime {
  // 0001-01-01T00:00:00Z, the value of a date-time that was never set.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t unix_seconds = kZeroUnixSeconds;  // whole seconds since 1970-01-01T00:00:00Z, rounded down
  std::int32_t nanos = 0;                        // 0 to 999,999,999, added to unix_seconds
  std::int32_t offset_seconds = 0;               // east of UTC, of the zone it was written in

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Strict RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits
// (kept to nine), then "Z" or a numeric offset "+HH:MM"/"-HH:MM". Upper-case "T" and "Z" only;
// every field in its range (day for its month and year, seconds 00 to 59, offset below 24:00).
platform::Result<DateTime> ParseRfc3339(std::string_view text);

// Appends the date-time as RFC 3339 in the offset it was written with ("Z" for offset zero),
// with as many fraction digits as needed and none for whole seconds.
void AppendRfc3339(const DateTime& t, std::string& out);

}  // namespace vmledger::server::models
