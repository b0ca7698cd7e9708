/*
 * Writes a time as local date, time, fraction and zone offset. Both public functions split the
 * time into calendar fields and nanoseconds, then put their own form of the fraction between the
 * shared date-time and zone parts. Fields and offset come from the same tm, so they agree across a
 * daylight saving change.
 */
#include "log/time_format.h"

#include <time.h>

#include <array>
#include <cstdint>

namespace vmledger::log {
namespace {

struct Broken {
  struct tm tm;
  std::int64_t nanos;  // 0 to 999'999'999
};

Broken Split(Time t) {
  using std::chrono::duration_cast;
  using std::chrono::floor;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Floor rather than truncation keeps nanos from going negative before 1970: -0.25 s becomes
  // second -1 plus 750'000'000 ns.
  const auto whole = floor<seconds>(t);
  Broken b{};
  b.nanos = duration_cast<nanoseconds>(t - whole).count();
  const time_t secs = static_cast<time_t>(whole.time_since_epoch().count());
  localtime_r(&secs, &b.tm);
  return b;
}

// Pads with zeros and drops digits beyond width: 7 at width 3 gives 007. The value must not be
// negative, and width is at most 9, the buffer size.
void AppendDigits(std::string& out, std::int64_t value, int width) {
  std::array<char, 9> digits;
  for (int i = width - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits.data(), static_cast<std::size_t>(width));
}

// Formatted by hand: snprintf was most of the cost of a log line.
void AppendDateTime(std::string& out, const struct tm& tm) {
  AppendDigits(out, tm.tm_year + 1900, 4);
  out.push_back('-');
  AppendDigits(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendDigits(out, tm.tm_mday, 2);
  out.push_back('T');
  AppendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_sec, 2);
}

void AppendZone(std::string& out, const struct tm& tm) {
  // Offsets with seconds (old local mean times) show hours and minutes only.
  const long offset_minutes = tm.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out.push_back('Z');
    return;
  }
  // AppendDigits cannot take a negative, so the sign goes out separately: -12600 s is -210
  // minutes, written -03:30.
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  out.push_back(offset_minutes < 0 ? '-' : '+');
  AppendDigits(out, magnitude / 60, 2);
  out.push_back(':');
  AppendDigits(out, magnitude % 60, 2);
}

}  // namespace

void AppendTimeMillis(std::string& out, Time t) {
  const Broken b = Split(t);
  AppendDateTime(out, b.tm);
  out.push_back('.');
  AppendDigits(out, b.nanos / 1'000'000, 3);
  AppendZone(out, b.tm);
}

void AppendTimeNanos(std::string& out, Time t) {
  const Broken b = Split(t);
  AppendDateTime(out, b.tm);
  // Zero must stay out, as the loop would never end on it. Width shrinks with each zero cut, which
  // keeps leading zeros: 5'000'000 becomes 5 at width 3, so .005.
  if (b.nanos != 0) {
    std::int64_t nanos = b.nanos;
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(out, nanos, width);
  }
  AppendZone(out, b.tm);
}

}  // namespace vmledger::log
