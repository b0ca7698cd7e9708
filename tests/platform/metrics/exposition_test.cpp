/*
 * Pins down the text pieces a metrics page is built from: escaped label values and help texts,
 * joined label pairs, number forms and the rules for names. The helpers are called directly, with
 * no registry involved. The appending ones add to a string the caller owns, so every case starts
 * with an empty one.
 */
#include "platform/metrics/exposition.h"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

namespace vmledger::platform::metrics {
namespace {

TEST(Exposition, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string_view in, label_value, help;
  } cases[] = {
      {"plain /api/x", "plain /api/x", "plain /api/x"},
      {"a\"b", "a\\\"b", "a\"b"},            // quotes matter only inside label values
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"tab\tand ünïcode", "tab\tand ünïcode", "tab\tand ünïcode"},  // everything else verbatim
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string value, help;
    AppendLabelValue(value, c.in);
    AppendHelp(help, c.in);
    EXPECT_EQ(value, c.label_value);
    EXPECT_EQ(help, c.help);
  }
}

TEST(Exposition, LabelText) {
  EXPECT_EQ(LabelText({}), "");
  EXPECT_EQ(LabelText({{"route", "/a\"b"}, {"code", "200"}}), "route=\"/a\\\"b\",code=\"200\"");
}

TEST(Exposition, ValueForms) {
  struct Case {
    double in;
    std::string_view out;
  } cases[] = {
      {0, "0"}, {1, "1"}, {0.005, "0.005"}, {0.0005, "0.0005"}, {0.00001, "1e-05"}, {17268736, "1.7268736e+07"}, {2.5, "2.5"}, {-3, "-3"}, {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  std::string big;
  // A double would round this to 18446744073709551616, one too high.
  AppendValue(big, std::uint64_t{18446744073709551615u});  // exact, not through a double
  EXPECT_EQ(big, "18446744073709551615");
}

TEST(Exposition, Names) {
  for (std::string_view ok : {"a", "vmledger_http_requests_total", "_x", "ns:sub:name", "A9"}) {
    EXPECT_TRUE(ValidMetricName(ok)) << ok;
  }
  for (std::string_view bad : {"", "9a", "a-b", "a b", "é", "a.b"}) EXPECT_FALSE(ValidMetricName(bad)) << bad;
  for (std::string_view ok : {"route", "_x", "code2"}) EXPECT_TRUE(ValidLabelName(ok)) << ok;
  // One leading underscore is fine in a label name but two are refused, and the colon is left to
  // metric names.
  for (std::string_view bad : {"", "__name__", "__x", "a:b", "1a", "a-b"}) EXPECT_FALSE(ValidLabelName(bad)) << bad;
}

}  // namespace
}  // namespace vmledger::platform::metrics
