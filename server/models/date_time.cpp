/*
 * Turns RFC 3339 text into a DateTime and back, working on day counts from 1970-01-01. Reading
 * moves one Scanner through the text, checks the date and clock ranges once the fields are in,
 * then subtracts the offset to get the UTC instant. Writing adds the offset back, splits the sum
 * into a day and a second of that day, and converts the day to a date.
 */
#include "server/models/date_time.h"

#include <cstdio>

#include "platform/civil/days_from_civil.h"

namespace vmledger::server::models {
namespace {

using platform::Error;

constexpr std::int64_t kSecondsPerDay = 86400;

using platform::civil::DaysFromCivil;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil.
constexpr Civil CivilFromDays(std::int64_t z) {
  // Counts from 0000-03-01 instead, so a leap day falls at the end of its year. Day 0 becomes
  // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to round down; doe then stays
  // within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == DateTime::kZeroUnixSeconds);

bool IsLeapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, or the index leaves the table; the parser tests the month before it calls
  // this.
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Reads text left to right; every read fails once the text ends.
class Scanner final {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  bool IsDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // Exactly `n` decimal digits.
  bool Digits(int n, unsigned& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (!IsDigit()) return false;
      out = out * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    return true;
  }
  // Has no bounds check: call it only after IsDigit() returned true.
  unsigned NextDigit() { return static_cast<unsigned>(text_[pos_++] - '0'); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

Error NotRfc3339(std::string_view text) {
  return Error::New("\"" + std::string(text) + "\" is not an RFC 3339 date-time");
}

}  // namespace

platform::Result<DateTime> ParseRfc3339(std::string_view text) {
  Scanner in(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.Digits(4, year) || !in.Take('-') || !in.Digits(2, month) || !in.Take('-') ||
      !in.Digits(2, day) || !in.Take('T') || !in.Digits(2, hour) || !in.Take(':') ||
      !in.Digits(2, minute) || !in.Take(':') || !in.Digits(2, second)) {
    return NotRfc3339(text);
  }
  std::int32_t nanos = 0;
  if (in.Take('.')) {
    if (!in.IsDigit()) return NotRfc3339(text);
    int digits = 0;
    for (; in.IsDigit(); ++digits) {
      const unsigned d = in.NextDigit();
      // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::int32_t>(d);
    }
    // Scales a short fraction to nanoseconds: ".5" leaves 5 after one digit, and eight more rounds
    // make it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (!in.Take('Z')) {
    // The sign is looked at before Take moves past it.
    const bool east = in.Peek('+');
    if (!in.Take('+') && !in.Take('-')) return NotRfc3339(text);
    unsigned offset_hour = 0, offset_minute = 0;
    if (!in.Digits(2, offset_hour) || !in.Take(':') || !in.Digits(2, offset_minute) ||
        offset_hour > 23 || offset_minute > 59) {
      return NotRfc3339(text);
    }
    // The cast to signed comes before the sign is applied: "-05:30" gives -19800.
    offset = static_cast<std::int32_t>(offset_hour * 3600 + offset_minute * 60) * (east ? 1 : -1);
  }
  if (!in.AtEnd() || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return NotRfc3339(text);
  }
  const std::int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // nanos always counts forward, also before 1970: "1969-12-31T23:59:59.5Z" is -1 second plus
  // 500000000 nanoseconds.
  return DateTime{.unix_seconds = local - offset, .nanos = nanos, .offset_seconds = offset};
}

void AppendRfc3339(const DateTime& t, std::string& out) {
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t second_of_day = local % kSecondsPerDay;
  // The remainder of a negative count is negative, so one day is borrowed: -1 becomes second 86399
  // of day -1, which is 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const Civil date = CivilFromDays(days);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(date.year), date.month, date.day,
                        static_cast<long long>(second_of_day / 3600),
                        static_cast<long long>(second_of_day / 60 % 60),
                        static_cast<long long>(second_of_day % 60));
  out.append(buffer, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    // Trimming the zeros stops at a nonzero digit, which the test for nanos != 0 guarantees:
    // 500000000 is written as ".5".
    n = std::snprintf(buffer, sizeof buffer, ".%09d", t.nanos);
    while (buffer[n - 1] == '0') --n;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
    return;
  }
  const std::int32_t magnitude = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+',
                    magnitude / 3600, magnitude / 60 % 60);
  out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace vmledger::server::models
