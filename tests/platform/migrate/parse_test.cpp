/*
 * Covers the text side of migrations: splitting an annotated SQL file into the statements of its
 * Up or Down section, dropping comments, quoting SQL for error messages, and formatting elapsed
 * times. Everything runs on strings and durations in memory, with no database. Error texts are
 * compared in full, including their line numbers, which count from 1.
 */
#include "platform/migrate/parse.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/migrate/elapsed.h"

namespace vmledger::platform::migrate {
namespace {

using V = std::vector<std::string>;

// Outside a block, a statement ends at a line whose last character before any comment is ";". So
// "); -- trailing" ends one, while "SELECT ';' -- ends? no" has a quote there and runs on to ",
// 2;". Comments and blank lines ahead of a statement are dropped, but those inside it stay.
// Between StatementBegin and StatementEnd, a ";" ends nothing.
TEST(ParseStatements, SectionsBlocksAndSemicolons) {
  struct Case {
    const char* name;
    std::string text;
    V up, down;
  } cases[] = {
      {"blocks keep everything inside, trimmed",
       "-- +schema Up\n-- +schema StatementBegin\n  CREATE TABLE a (x);\n-- inside\n\nCREATE TABLE b (y)\n"
       "-- +schema StatementEnd\n\n-- +schema Down\n-- +schema StatementBegin\nDROP TABLE a;\n-- +schema StatementEnd\n",
       {"CREATE TABLE a (x);\n-- inside\n\nCREATE TABLE b (y)"},
       {"DROP TABLE a;"}},
      {"statements end at a line ending in ';' before any comment",
       "-- a leading comment\n\n-- +schema Up\n-- dropped\n\nCREATE TABLE a (\n  x -- kept\n\n); -- trailing\n"
       "SELECT 1;\nSELECT ';' -- ends? no\n, 2;\n-- +schema Down\nDROP TABLE a;\n",
       {"CREATE TABLE a (\n  x -- kept\n\n); -- trailing", "SELECT 1;", "SELECT ';' -- ends? no\n, 2;"},
       {"DROP TABLE a;"}},
      {"annotations ignore case and every --", "--   +schema   uP\n---- +schema statementbegin\nX\n-- +schema STATEMENTEND\n",
       {"X"}, {}},
      {"no Down section", "-- +schema Up\nSELECT 1;\n", {"SELECT 1;"}, {}},
      {"empty Up section", "-- +schema Up\n-- +schema Down\nSELECT 1;\n", {}, {"SELECT 1;"}},
      {"carriage returns", "-- +schema Up\r\nSELECT 1;\r\n-- +schema Down\r\nSELECT 2;\r\n", {"SELECT 1;"}, {"SELECT 2;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is parsed once per direction. A section that is absent or empty gives an empty
    // list, not an error.
    auto up = ParseStatements(c.text, Direction::kUp);
    ASSERT_TRUE(up.ok()) << up.error().message();
    EXPECT_EQ(*up, c.up);
    auto down = ParseStatements(c.text, Direction::kDown);
    ASSERT_TRUE(down.ok()) << down.error().message();
    EXPECT_EQ(*down, c.down);
  }
}

TEST(ParseStatements, BrokenFiles) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"SELECT 1;\n-- +schema Up\n", "line 1: the first statement must follow an Up annotation"},
      {"", "no Up annotation"},
      {"-- just a comment\n", "no Up annotation"},
      {"-- +schema Down\n", "line 1: Down must follow the Up section and come only once"},
      {"-- +schema Up\n-- +schema Up\n", "line 2: Up must come first and only once"},
      {" -- +schema Up\n", "line 1: an annotation must not begin with a blank or a tab"},
      {"-- +schema Up\n\t-- +schema StatementBegin\n", "line 2: an annotation must not begin with a blank or a tab"},
      {"-- +schema Up\n-- +schema StatementBegin\nX\n", "StatementBegin without StatementEnd"},
      {"-- +schema Up\n-- +schema StatementEnd\n", "line 2: StatementEnd without StatementBegin"},
      {"-- +schema Up\nSELECT 1\n-- +schema Down\n", "line 3: statement not ended with \";\" before Down"},
      {"-- +schema Up\nSELECT 1\n", "last statement not ended with \";\""},
      {"-- +schema Up\n-- +schema NO TRANSACTION\n", "line 2: unsupported annotation \"-- +schema NO TRANSACTION\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Only Up is asked for, yet a misplaced Down annotation is reported too, so asking for one
    // direction does not hide the other's faulty annotation.
    auto parsed = ParseStatements(c.text, Direction::kUp);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

// A line holding only a comment goes even when it is indented, while a comment after code stays
// with its line. The final newline is dropped as well.
TEST(StripComments, DropsCommentAndBlankLines) {
  EXPECT_EQ(StripComments("-- head\nCREATE TABLE a (\n\n  x -- tail kept\n    -- own line\n);\n"),
            "CREATE TABLE a (\n  x -- tail kept\n);");
}

TEST(Quote, EscapesLikeErrorTextsShowThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"ALTER TABLE \"Updates\"\n\tADD x;", "\"ALTER TABLE \\\"Updates\\\"\\n\\tADD x;\""},
      {"a\\b\r\a\b\f\v", "\"a\\\\b\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff" "é", "\"\\xffé\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

// The unit whose hundredth is used must be strictly exceeded. 12345ns is above 1µs, so it rounds
// to 10ns: 12.345 becomes 12.35µs. Rounding can carry into the next unit: 999999999ns is just
// below 1s, rounds to 1000.00ms and prints as "1s". Minutes and hours are split off last, so
// 3723.456…s becomes 3723.46s and then 1h2m3.46s.
TEST(Elapsed, RoundsToAHundredthOfTheUnitItExceeds) {
  using namespace std::chrono_literals;
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds in;
    const char* out;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1000ns, "1µs"},            // one microsecond or less stays
      {1004ns, "1µs"},            // above: to 10ns
      {1005ns, "1.01µs"},         // halves away from zero
      {12345ns, "12.35µs"},
      {1ms, "1ms"},
      {1ms + 4999ns, "1ms"},      // above 1ms: to 10µs
      {1ms + 5000ns, "1.01ms"},
      {12'345'678ns, "12.35ms"},
      {999'999'999ns, "1s"},
      {1s, "1s"},
      {1s + 4'999'999ns, "1s"},   // above 1s: to 10ms
      {1s + 5'000'000ns, "1.01s"},
      {62'504'000'000ns, "1m2.5s"},
      {3'723'456'789'012ns, "1h2m3.46s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.count());
    EXPECT_EQ(FormatElapsed(c.in), c.out);
  }
}

}  // namespace
}  // namespace vmledger::platform::migrate
