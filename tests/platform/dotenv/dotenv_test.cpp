/*
 * Checks a parser of NAME=value text and the loader that carries its entries into the process
 * environment. The parse tests run tables in which a row is a complete input text, expected either
 * to give exactly the listed entries or to fail. The load tests write a real .env file into a
 * fresh temporary directory, call Load on its path and read the environment back. That environment
 * is shared by the whole process, so a load test first puts the variables it checks into a known
 * state.
 */
#include "platform/dotenv/dotenv.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vmledger::platform::dotenv {
namespace {

using testing::ElementsAreArray;
using testing::Pair;

// The expected side is an Entries too, so both sides of the comparison follow the ordering rule of
// the same container.
struct Case {
  std::string_view name;
  std::string_view text;
  Entries want;
};

TEST(DotenvParseTest, Statements) {
  // Some rows that are easy to misread: in double quotes \n and \r become control characters,
  // while any other escape shown just loses its backslash, so \t gives a plain t. $(HOST) with
  // HOST=h1 gives "h1)", because the opening parenthesis is swallowed and the closing one stays.
  // $host stays as written, being lower case, while an unknown ${NOPE} becomes empty. In "a#b c #
  // d # e" the value keeps everything before the last hash that follows a blank.
  const Case cases[] = {
      {"empty file", "", {}},
      {"only blanks and comments", "  \n# comment\n\t# another", {}},
      {"export, blanks around the separator, trailing comment", "export BIND_PORT = 9000 # comment\n",
       {{"BIND_PORT", "9000"}}},
      {"colon separator", "A: b\n", {{"A", "b"}}},
      {"export needs a blank after it", "exportA=1\nexport=2\n", {{"exportA", "1"}, {"export", "2"}}},
      {"export with a tab", "export\tA=1", {{"A", "1"}}},
      {"dots and Latin-1 letters in names", "a.b_C9=1\nna\xefve=2\n", {{"a.b_C9", "1"}, {"na\xefve", "2"}}},
      {"blanks inside a name stay, trailing ones go", "A B =1\n", {{"A B", "1"}}},
      {"0x85 and 0xA0 bytes are blanks in names", "A\x85\xa0=1\n", {{"A\x85\xa0", "1"}}},
      {"later statement replaces earlier", "A=1\nA=2\n", {{"A", "2"}}},
      {"empty value", "A=\nB=", {{"A", ""}, {"B", ""}}},
      {"hash at the start of a value is no comment", "KEY= # note\n", {{"KEY", "# note"}}},
      {"only the last blank-preceded hash starts the comment", "KEY=a#b c # d # e\n", {{"KEY", "a#b c # d"}}},
      {"hash inside a word", "KEY=a#b\n", {{"KEY", "a#b"}}},
      {"tab before the comment", "KEY=v\t# c\n", {{"KEY", "v"}}},
      {"no-break space before the comment", "KEY=v\xc2\xa0# c\n", {{"KEY", "v"}}},
      {"unquoted value trims U+0085 and U+00A0", "KEY=\xc2\xa0v\xc2\x85\n", {{"KEY", "v"}}},
      {"unquoted value ends at a carriage return", "KEY=v\rB=2\n", {{"KEY", "v"}, {"B", "2"}}},
      {"CRLF line ends", "A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
      {"single-quoted value is verbatim", R"(A='a\nb ${X} \' c')", {{"A", R"(a\nb ${X} \' c)"}}},
      {"double-quoted escapes", R"(A="a\nb\rc\td\\e\"f\$g")", {{"A", "a\nb\rctd\\e\"f$g"}}},
      {"double backslash before n", R"(A="x\\ny")", {{"A", R"(x\ny)"}}},
      {"quoted value spans lines", "A=\"line one\nline two\"\nB=2", {{"A", "line one\nline two"}, {"B", "2"}}},
      {"statement after a quoted value on the same line", "A=\"x\" B=y # c\n", {{"A", "x"}, {"B", "y"}}},
      {"comment after a quoted value", "A='x' # c\nB=1", {{"A", "x"}, {"B", "1"}}},
      {"empty quoted values", "A=\"\"\nB=''\n", {{"A", ""}, {"B", ""}}},
      {"expansion in double quotes", "A=x\nB=\"${A}/y\"\n", {{"A", "x"}, {"B", "x/y"}}},
      {"no expansion in single quotes", "A=x\nB='${A}/y'\n", {{"A", "x"}, {"B", "${A}/y"}}},
      {"expansion sees only earlier lines", "B=\"${A}/y\"\nA=x\n", {{"A", "x"}, {"B", "/y"}}},
      {"expansion in unquoted values", "HOST=h1\nA=${HOST}:8080\nB=$HOST/x\nC=$(HOST)\nD=$host\nE=${NOPE}\nF=\\$HOST",
       {{"HOST", "h1"}, {"A", "h1:8080"}, {"B", "h1/x"}, {"C", "h1)"}, {"D", "$host"}, {"E", ""}, {"F", "$HOST"}}},
      {"a lone dollar stays", "A=cost $ 5 ${}\n", {{"A", "cost $ 5 ${}"}}},
      {"the environment is not consulted", "A=$PATH\n", {{"A", ""}}},
      {"trailing name without a separator has the empty name", "A=1\nlonely", {{"", "lonely"}, {"A", "1"}}},
      {"export and only blanks at the end: the empty name", "A=1\nexport  ", {{"", ""}, {"A", "1"}}},
      {"export and a tab at the very end", "export\t", {{"", ""}}},
      {"unicode spaces before a statement", "\xe3\x80\x80" "A=1\n", {{"A", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Entries> got = Parse(c.text);
    // A failed parse has no entries to look at, so the test ends here instead of dereferencing the
    // result in the next step.
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Compares element by element and also the number of elements, so an extra entry fails a row
    // just as a missing one does.
    EXPECT_THAT(*got, ElementsAreArray(c.want));
  }
}

TEST(DotenvParseTest, Errors) {
  struct ErrorCase {
    std::string_view name;
    std::string_view text;
  };
  // "LONELY" fails only because another line follows it; the same bare name at the very end of the
  // text is accepted by the Statements table. In the last row the backslash takes the closing
  // quote into the value, which then never ends.
  const ErrorCase cases[] = {
      {"dash in a name", "BAD-NAME=1\n"},
      {"dollar in a name", "A$B=1\n"},
      {"quote in a name", "\"A\"=1\n"},
      {"a line holding only a name, then another line", "LONELY\nA=1\n"},
      {"byte-order mark", "\xef\xbb\xbf" "A=1\n"},
      {"unterminated double quote", "A=\"never closed\nB=2\n"},
      {"unterminated single quote", "A='x"},
      {"escaped closing quote only", R"(A="x\")"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Entries> got = Parse(c.text);
    EXPECT_FALSE(got.ok());
  }
}

// A temporary directory with a .env file in it, removed afterwards.
class DotenvFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, which is why this is a writable array and not
    // a pointer to a literal. dir_ is set only after the directory exists.
    char pattern[] = "/tmp/dotenv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(std::string_view text) {
    const std::string path = (dir_ / ".env").string();
    // The stream is a temporary, destroyed at the semicolon, so the text is flushed and the file
    // closed before a test hands the path to Load. A second call replaces the earlier content.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

// Keeps "unset" (nullopt) apart from "set to nothing" (an empty string), a difference the merge
// test depends on. The value is copied, so later changes to the environment don't affect it.
std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST_F(DotenvFileTest, MergeKeepsVariablesAlreadyPresent) {
  ::setenv("DOTENV_TEST_SET", "8443", 1);
  ::setenv("DOTENV_TEST_EMPTY", "", 1);
  ::unsetenv("DOTENV_TEST_NEW");
  // Three starting states meet the file: a variable with a value, one that is set but empty, and
  // one that is unset. Only the last may take the file's value. The fourth line has an empty name,
  // which setenv would refuse, and Load must still succeed.
  const std::string path =
      Write("DOTENV_TEST_SET=9000\nDOTENV_TEST_EMPTY=filled\nDOTENV_TEST_NEW=\"from file\"\n=ignored\n");
  const Error err = Load(path);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Getenv("DOTENV_TEST_SET"), "8443");
  EXPECT_EQ(Getenv("DOTENV_TEST_EMPTY"), "");
  EXPECT_EQ(Getenv("DOTENV_TEST_NEW"), "from file");
  ::unsetenv("DOTENV_TEST_SET");
  ::unsetenv("DOTENV_TEST_EMPTY");
  ::unsetenv("DOTENV_TEST_NEW");
}

TEST_F(DotenvFileTest, MalformedFileSetsNothing) {
  ::unsetenv("DOTENV_TEST_FIRST");
  // The first line is valid by itself, so this fails if Load sets variables while it is still
  // reading lines; the error on the second line has to be known first.
  const std::string path = Write("DOTENV_TEST_FIRST=1\nBAD-NAME=2\n");
  EXPECT_FALSE(Load(path).ok());
  EXPECT_EQ(Getenv("DOTENV_TEST_FIRST"), std::nullopt);
}

TEST_F(DotenvFileTest, ReadFailures) {
  EXPECT_FALSE(Load((dir_ / "missing").string()).ok());
  EXPECT_FALSE(Load(dir_.string()).ok());  // a directory cannot be read as a file
  EXPECT_FALSE(Load("").ok());
  // A file without statements is a success, unlike a path that can't be read.
  const std::string empty = Write("");
  EXPECT_TRUE(Load(empty).ok());
}

}  // namespace
}  // namespace vmledger::platform::dotenv
