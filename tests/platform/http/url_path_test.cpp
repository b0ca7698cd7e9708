/*
 * Checks the path helpers as pure functions from text to text, mostly through tables of input and
 * expected output. Two cleaners are covered: CleanRequestPath yields a rooted path and keeps a
 * final slash, while CleanSlashPath leaves relative paths relative and drops it. The escape tests
 * fix which characters pass unchanged and which escapes are refused.
 */
#include "platform/http/url_path.h"

#include <gtest/gtest.h>

namespace vmledger::platform::http {
namespace {

TEST(CleanRequestPathTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//assets//css", "/assets/css"},
      {"/assets/./css/", "/assets/css/"},
      {"/assets/../api/event/vm/create", "/api/event/vm/create"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/a//", "/a/"},
      {"/assets/css/output@dev.css", "/assets/css/output@dev.css"},
      {"//", "/"},
      {"/a/./", "/a/"},
      {"/./", "/"},
      {"/.a/b..", "/.a/b.."},
      {"/a/", "/a/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanRequestPath(in), want);
    // The mux takes a path that passes as it is, so only a path that cleaning keeps may pass.
    EXPECT_EQ(IsCleanRequestPath(in), in == want);
  }
}

// Only a relative path can keep leading ".." parts: "a/../../b" uses up "a" and leaves "../b". A
// path with nothing left becomes ".".
TEST(CleanSlashPathTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."}, {"./a/..", "."}, {"../a", "../a"}, {"a/../../b", "../b"}, {"/a/b/", "/a/b"}, {"../../", "../.."},
      {"/", "/"}, {"a", "a"}, {"a/b", "a/b"}, {".", "."}, {"..", ".."}, {"a//b", "a/b"}, {"/.", "/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanSlashPath(in), want);
  }
}

TEST(UnescapePathTest, DecodesAndRejectsBrokenEscapes) {
  // "+" stays a plus, since it means a space only in form data.
  EXPECT_EQ(UnescapePath("/a%20b%2Fc+d"), "/a b/c+d");
  EXPECT_EQ(UnescapePath("/%e2%82%ac"), "/\xe2\x82\xac");
  EXPECT_FALSE(UnescapePath("/a%2"));
  EXPECT_FALSE(UnescapePath("/a%"));
  EXPECT_FALSE(UnescapePath("/a%zz"));
}

TEST(EscapePathTest, KeepsPathCharactersOnly) {
  EXPECT_EQ(EscapePath("/assets/js/user@example.com"), "/assets/js/user@example.com");
  // "%" is escaped too, so text escaped twice changes twice: a blank gives "%20", then "%2520".
  EXPECT_EQ(EscapePath("/a b?#%\"<"), "/a%20b%3F%23%25%22%3C");
  EXPECT_EQ(EscapePath("/$&+,:;=~-_."), "/$&+,:;=~-_.");
}

TEST(BaseNameTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/assets/css", "css"}, {"/assets/css/", "css"}, {"/", "/"}, {"x", "x"}, {"", "."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(BaseName(in), want);
  }
}

}  // namespace
}  // namespace vmledger::platform::http
