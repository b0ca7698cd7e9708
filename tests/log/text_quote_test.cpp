#include "log/text_quote.h"

#include <string>

#include <gtest/gtest.h>

namespace vmledger::log {
namespace {

TEST(TextQuoteTest, QuotingRuleAndEscapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"a=b", R"("a=b")"},
      {"two words", R"("two words")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"q\"", R"("q\"")"},
      // A backslash alone, DEL, and printable non-ASCII text stay bare.
      {R"(C:\temp\x)", R"(C:\temp\x)"},
      {"del\x7f", "del\x7f"},
      {"caf\xc3\xa9\xe2\x82\xac", "caf\xc3\xa9\xe2\x82\xac"},
      {"a/b:c#d{e}", "a/b:c#d{e}"},
      // Once quoted, a backslash and DEL are escaped too.
      {"a b\\c\x7f", R"("a b\\c\x7f")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
      // Invalid UTF-8: each bad byte as \x; a valid U+FFFD calls for quotes but prints as itself.
      {"bad\xff", R"("bad\xff")"},
      {"x\xe2\x82", R"("x\xe2\x82")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Unicode spaces and non-printable characters.
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"ideo\xe3\x80\x80sp", R"("ideo\u3000sp")"},
      {"soft\xc2\xadhyphen", R"("soft\u00adhyphen")"},
      {"zw\xe2\x80\x8bj", R"("zw\u200bj")"},
      {"ls\xe2\x80\xa8", R"("ls\u2028")"},
      {"priv\xf3\xb0\x80\x80", R"("priv\U000f0000")"},
      {"\xf0\x9f\x98\x80 smile", "\"\xf0\x9f\x98\x80 smile\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(std::string(c.in)));
    std::string out;
    AppendText(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace vmledger::log
