#include "platform/json/encode.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/utf8.h"

namespace vmledger::platform::json {
namespace {

std::string JsonString(std::string_view text, bool html = false) {
  std::string out;
  AppendJsonString(out, text, html);
  return out;
}

TEST(JsonStringTest, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view want_html;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")",
       R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      // Each invalid byte on its own: a lone continuation, a truncated sequence, an overlong
      // form, an encoded surrogate and a value above U+10FFFF.
      {"\x80", R"("\ufffd")", R"("\ufffd")"},
      {"x\xe2\x82", R"("x\ufffd\ufffd")", R"("x\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // A valid U+FFFD is copied as it is.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(JsonString(c.in), c.want);
    EXPECT_EQ(JsonString(c.in, /*html=*/true), c.want_html);
  }
}

// The escaping rules applied one character at a time, with nothing skipped: the reference the
// encoder, which passes over plain runs a word at a time, must agree with.
std::string OneCharacterAtATime(std::string_view text, bool html) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text.substr(i));
    i += r.size;
    const char32_t c = r.rune;
    if (!r.valid) {
      out += "\\ufffd";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20 || c == 0x2028 || c == 0x2029 || (html && (c == '<' || c == '>' || c == '&'))) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      AppendRune(out, c);
    }
  }
  return out + "\"";
}

// Every byte value, and characters of two to four bytes (valid, cut short, the two escaped line
// separators), at every offset of a text longer than two words: in the first word, across the
// boundary of a word, in the tail shorter than a word.
TEST(JsonStringTest, AgreesWithTheEscapesOneCharacterAtATime) {
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  for (const char* piece : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x82",
                            "\xf0\x9f\x98", "\xed\xa0\x80", "\xc0\xaf", "<&>", "\"\\"}) {
    pieces.emplace_back(piece);
  }
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at <= 19; ++at) {
      std::string text(19, 'a');
      text.insert(at, piece);
      for (const bool html : {false, true}) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(text) << (html ? " html" : ""));
        EXPECT_EQ(JsonString(text, html), OneCharacterAtATime(text, html));
      }
      if (HasFailure()) return;
    }
  }
}

TEST(FloatFormTest, TextAndJson) {
  struct Case {
    double in;
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {0.000015, "1.5e-05", "0.000015"},
      {1e-6, "1e-06", "0.000001"},
      {1e-7, "1e-07", "1e-7"},
      {1.5e-7, "1.5e-07", "1.5e-7"},
      {1e-100, "1e-100", "1e-100"},
      {123456, "123456", "123456"},
      {999999, "999999", "999999"},
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {1e20, "1e+20", "100000000000000000000"},
      {41943040, "4.194304e+07", "41943040"},
      {-100, "-100", "-100"},
      {999999999999999, "9.99999999999999e+14", "999999999999999"},
      {-999999999999999, "-9.99999999999999e+14", "-999999999999999"},
      {1e15, "1e+15", "1000000000000000"},
      {9007199254740993.0, "9.007199254740992e+15", "9007199254740992"},
      // Shortest digits, not the exact value: 2^63 and a 20-digit integer read into doubles.
      {9223372036854775808.0, "9.223372036854776e+18", "9223372036854776000"},
      {12345678901234567890.0, "1.2345678901234567e+19", "12345678901234567000"},
      {1000000000000000.5, "1.0000000000000005e+15", "1000000000000000.5"},
      {-123.456, "-123.456", "-123.456"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "value: " << c.in);
    std::string text, json;
    AppendTextFloat(text, c.in);
    AppendJsonFloat(json, c.in);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(json, c.json);
  }
}

// Across magnitudes, the text form uses exponent notation exactly when the decimal exponent of
// the shortest digits is below -4 or at least 6, and both forms read back to the same value.
TEST(FloatFormTest, NotationFollowsTheExponent) {
  for (int k = -12; k <= 24; ++k) {
    for (const double mantissa : {1.0, 1.5, 9.87654321, 1.23456, -3.0}) {
      const double value = mantissa * std::pow(10.0, k);
      std::string text, json;
      AppendTextFloat(text, value);
      AppendJsonFloat(json, value);
      SCOPED_TRACE(text);
      char shortest[64] = {};
      std::to_chars(shortest, shortest + sizeof shortest - 1, value, std::chars_format::scientific);
      const int exponent = std::atoi(std::strchr(shortest, 'e') + 1);
      EXPECT_EQ(text.find('e') != std::string::npos, exponent < -4 || exponent >= 6);
      const double magnitude = std::fabs(value);
      EXPECT_EQ(json.find('e') != std::string::npos, magnitude < 1e-6 || magnitude >= 1e21);
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
      EXPECT_EQ(std::strtod(json.c_str(), nullptr), value);
    }
  }
}

TEST(FloatFormTest, NonFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string text;
  AppendTextFloat(text, nan);
  text += ' ';
  AppendTextFloat(text, inf);
  text += ' ';
  AppendTextFloat(text, -inf);
  EXPECT_EQ(text, "NaN +Inf -Inf");
  std::string json;
  AppendJsonFloat(json, -inf);
  EXPECT_EQ(json, R"("-Inf")");
}

TEST(IntFormTest, Extremes) {
  std::string out;
  AppendInt(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  AppendInt(out, 0);
  out += ' ';
  AppendUint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 0 18446744073709551615");
}

TEST(Utf8Test, DecodeAndEncodeRoundTrip) {
  for (const char32_t rune : {U'\0', U'A', U'\u00e9', U'\u07ff', U'\u0800', U'\ufffd', U'\U00010000', U'\U0010ffff'}) {
    std::string encoded;
    AppendRune(encoded, rune);
    const DecodedRune decoded = DecodeRune(encoded);
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.rune, rune);
    EXPECT_EQ(decoded.size, encoded.size());
  }
}

// A byte that is not ASCII, or begins no valid sequence, at every offset of a text of several
// words: the checks that pass over words at a time see it wherever it stands.
TEST(Utf8Test, ValidityFoundAtEveryOffset) {
  const std::string plain(70, 'a');
  EXPECT_TRUE(IsAscii(plain));
  EXPECT_EQ(ValidPrefix(plain), plain.size());
  std::string mended = "unchanged";
  EXPECT_EQ(ToValidUtf8(plain, mended).data(), plain.data());  // well-formed: no copy
  EXPECT_EQ(mended, "unchanged");
  for (std::size_t at = 0; at < plain.size(); ++at) {
    SCOPED_TRACE(at);
    std::string accented = plain;
    accented.replace(at, 1, "\xc3\xa9");
    EXPECT_FALSE(IsAscii(accented));
    EXPECT_EQ(ValidPrefix(accented), accented.size());
    EXPECT_EQ(ToValidUtf8(accented, mended), accented);

    std::string invalid = plain;
    invalid[at] = '\xff';
    EXPECT_FALSE(IsAscii(invalid));
    EXPECT_EQ(ValidPrefix(invalid), at);
    std::string want = plain;
    want.replace(at, 1, "\xef\xbf\xbd");
    EXPECT_EQ(ToValidUtf8(invalid, mended), want);
  }
}

}  // namespace
}  // namespace vmledger::platform::json
