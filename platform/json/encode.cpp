#include "platform/json/encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/json/utf8.h"

namespace vmledger::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that JSON strings carry unescaped, without and with the HTML escapes.
struct SafeAscii {
  std::array<bool, 128> plain{};
  std::array<bool, 128> html{};
};
constexpr SafeAscii kSafeAscii = [] {
  SafeAscii safe;
  for (std::size_t c = 0x20; c < 0x80; ++c) safe.plain[c] = c != '"' && c != '\\';
  safe.html = safe.plain;
  safe.html['<'] = safe.html['>'] = safe.html['&'] = false;
  return safe;
}();

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

// Whether any of the eight bytes at `p` may need escaping: a byte below 0x20 or from 0x80 up, a
// quote or a backslash, or with `html` one of "<", ">" and "&". Lets runs of plain text, nearly
// all of a dump, be passed over a word at a time.
bool NeedsLook(const char* p, bool html) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // A byte of v is zero (or below n) only if its bit 7 is set here; exact for whether any is.
  const auto any_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const auto equal = [&](char c) { return any_zero(w ^ (kOnes * static_cast<unsigned char>(c))); };
  std::uint64_t look = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | equal('"') | equal('\\');
  if (html) look |= equal('<') | equal('>') | equal('&');
  return look != 0;
}

// Shortest round-trip digits; 32 bytes hold any double in exponent form.
std::string_view ToChars(std::array<char, 32>& buf, double value, std::chars_format format) {
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, format);
  if (ec != std::errc()) return {};
  return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

bool AppendNonFinite(std::string& out, double value, bool quoted) {
  if (std::isfinite(value)) return false;
  const char* text = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  if (quoted) out.push_back('"');
  out += text;
  if (quoted) out.push_back('"');
  return true;
}

// Fixed notation of values whose magnitude is below 1e21, built from the shortest round-trip
// digits. to_chars' own fixed form is exact instead: it writes 12345678901234567890.0 as
// 12345678901234567168 where the shortest form is 12345678901234567000.
void AppendFixed(std::string& out, double value) {
  std::array<char, 32> buf;
  std::string_view scientific = ToChars(buf, value, std::chars_format::scientific);  // "-d.ddde-XX"
  if (scientific.empty()) return;
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  if (e > 1) digits.append(scientific.substr(2, e - 2));
  int exponent = 0;
  for (const char c : scientific.substr(e + 2)) exponent = exponent * 10 + (c - '0');
  if (scientific[e + 1] == '-') exponent = -exponent;

  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    out += digits;
    out.append(integer_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, integer_digits);
    out.push_back('.');
    out.append(digits, integer_digits);
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, bool html_escape) {
  const std::array<bool, 128>& safe = html_escape ? kSafeAscii.html : kSafeAscii.plain;
  // At most the text and its quotes, unless something needs escaping.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* const end = text.data() + text.size();
  const char* run = text.data();  // start of the pending run of bytes copied as they are
  const char* p = run;
  while (p != end) {
    if (end - p >= 8 && !NeedsLook(p, html_escape)) {
      p += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (safe[c]) {
        ++p;
        continue;
      }
      out.append(run, static_cast<std::size_t>(p - run));
      AppendEscapedAscii(out, c);
      run = ++p;
      continue;
    }
    const DecodedRune r = DecodeRune(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (r.valid && r.rune != 0x2028 && r.rune != 0x2029) {
      p += r.size;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    if (!r.valid) {
      out += "\\ufffd";
    } else {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    }
    p += r.size;
    run = p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void AppendJsonFloat(std::string& out, double value) {
  // Every integer of fewer than 16 digits is a double exactly, and no shorter decimal reads back
  // as the same double, so its shortest digits are its own: the common case of a free-form
  // number is written as the integer. Zero takes the long way, which keeps the sign of -0.
  if (value != 0 && std::fabs(value) < 1e15 && std::trunc(value) == value) {
    AppendInt(out, static_cast<std::int64_t>(value));
    return;
  }
  if (AppendNonFinite(out, value, /*quoted=*/true)) return;
  const double magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    AppendFixed(out, value);
    return;
  }
  std::array<char, 32> buf;
  std::string_view digits = ToChars(buf, value, std::chars_format::scientific);
  // "1e-07" becomes "1e-7"; three-digit exponents and positive ones stay as they are.
  const std::size_t n = digits.size();
  if (n >= 4 && digits[n - 4] == 'e' && digits[n - 3] == '-' && digits[n - 2] == '0') {
    out.append(digits.substr(0, n - 2));
    out.push_back(digits[n - 1]);
    return;
  }
  out.append(digits);
}

void AppendTextFloat(std::string& out, double value) {
  if (AppendNonFinite(out, value, /*quoted=*/false)) return;
  std::array<char, 32> buf;
  const std::string_view scientific = ToChars(buf, value, std::chars_format::scientific);
  // The decimal exponent of the shortest form; the buffer is not NUL-terminated.
  int exponent = 0;
  if (const std::size_t e = scientific.find('e'); e != std::string_view::npos) {
    const char* first = scientific.data() + e + 1;
    if (*first == '+') ++first;
    std::from_chars(first, scientific.data() + scientific.size(), exponent);
  }
  if (exponent < -4 || exponent >= 6) {
    out.append(scientific);
  } else {
    AppendFixed(out, value);
  }
}

void AppendInt(std::string& out, std::int64_t value) {
  std::array<char, 24> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec == std::errc()) out.append(buf.data(), end);
}

void AppendUint(std::string& out, std::uint64_t value) {
  std::array<char, 24> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec == std::errc()) out.append(buf.data(), end);
}

}  // namespace vmledger::platform::json
