#include "platform/duration/duration.h"

#include <array>
#include <cstdint>
#include <limits>

namespace vmledger::platform::duration {
namespace {

using std::uint64_t;

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// One past the largest positive count: the magnitude of the most negative one.
constexpr uint64_t kLimit = uint64_t{1} << 63;

constexpr char kHex[] = "0123456789abcdef";

// The input as it appears in error messages: in double quotes, with quotes and backslashes
// escaped and every byte outside printable ASCII as \x with two hex digits.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Error Invalid(std::string_view input) { return Error::New("time: invalid duration " + Quote(input)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitScale(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

// Consumes leading digits; false when the value exceeds 2^63.
bool LeadingInt(std::string_view& s, uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits. Digits past what 63 bits hold are consumed but ignored:
// they are far below a nanosecond for every unit.
void LeadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  std::size_t i = 0;
  value = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t next = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kLimit) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Appends the fraction v / 10^precision without trailing zeros (and without the point when it
// is zero); returns v / 10^precision.
uint64_t AppendFraction(std::string& out, uint64_t v, int precision) {
  std::array<char, 10> digits;
  int n = 0;
  bool printing = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    printing = printing || digit != '0';
    if (printing) digits[static_cast<std::size_t>(n++)] = digit;
    v /= 10;
  }
  if (n > 0) {
    out.push_back('.');
    while (n > 0) out.push_back(digits[static_cast<std::size_t>(--n)]);
  }
  return v;
}

void AppendDecimal(std::string& out, uint64_t v) { out += std::to_string(v); }

}  // namespace

Result<std::chrono::nanoseconds> Parse(std::string_view text) {
  const std::string_view input = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(input);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(input);

    const std::size_t before_int = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return Invalid(input);
    const bool has_int = s.size() != before_int;

    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_fraction = s.size();
      LeadingFraction(s, fraction, scale);
      has_fraction = s.size() != before_fraction;
    }
    if (!has_int && !has_fraction) return Invalid(input);

    std::size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && !IsDigit(s[unit_end])) ++unit_end;
    if (unit_end == 0) return Error::New("time: missing unit in duration " + Quote(input));
    const std::string_view unit = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    const uint64_t unit_ns = UnitScale(unit);
    if (unit_ns == 0) {
      return Error::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(input));
    }

    if (whole > kLimit / unit_ns) return Invalid(input);
    uint64_t value = whole * unit_ns;
    if (fraction > 0) {
      // A double is exact enough here: the fraction's contribution is below one hour in ns.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit_ns) / scale));
      if (value > kLimit) return Invalid(input);
    }
    total += value;
    if (total > kLimit) return Invalid(input);
  }
  if (negative) {
    // Negating in unsigned arithmetic keeps -2^63, the one value with no positive counterpart.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  }
  if (total > kLimit - 1) return Invalid(input);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

void AppendFormat(std::string& out, std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) {
    out += "0s";
    return;
  }
  if (count < 0) out.push_back('-');
  // The magnitude in unsigned arithmetic, so that the most negative count has one too.
  const uint64_t magnitude =
      count < 0 ? ~static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(count);

  // The fraction is worked out before the whole part, so build the pieces separately.
  std::string fraction;
  if (magnitude < kSecond) {
    int precision = 0;
    const char* unit = "ns";
    if (magnitude >= kMillisecond) {
      precision = 6;
      unit = "ms";
    } else if (magnitude >= kMicrosecond) {
      precision = 3;
      unit = "\u00b5s";
    }
    const uint64_t whole = AppendFraction(fraction, magnitude, precision);
    AppendDecimal(out, whole);
    out += fraction;
    out += unit;
    return;
  }
  const uint64_t whole_seconds = AppendFraction(fraction, magnitude, 9);
  const uint64_t hours = whole_seconds / 3600;
  const uint64_t minutes = whole_seconds / 60 % 60;
  const uint64_t seconds = whole_seconds % 60;
  if (hours > 0) {
    AppendDecimal(out, hours);
    out.push_back('h');
  }
  if (hours > 0 || minutes > 0) {
    AppendDecimal(out, minutes);
    out.push_back('m');
  }
  AppendDecimal(out, seconds);
  out += fraction;
  out.push_back('s');
}

std::string Format(std::chrono::nanoseconds d) {
  std::string out;
  AppendFormat(out, d);
  return out;
}

}  // namespace vmledger::platform::duration
