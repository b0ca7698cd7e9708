/*
 * Runs CleanPath and DirectoryOf over one table of paths, comparing text alone, so none of the
 * paths has to exist.
 */
#include "internal/utils/lexicalPath.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vmledger::internal::utils {
namespace {

struct PathCase {
  std::string_view path;
  std::string_view cleaned;
  // Taken from the path as given, not from its cleaned form: "tls/" cleans to "tls", whose own
  // directory would be ".", yet "tls" is expected.
  std::string_view directory;
};

TEST(LexicalPath, CleanAndDirectory) {
  // A ".." cancels the element before it, is kept when a relative path has none left, and is
  // dropped at the root.
  const PathCase cases[] = {
      {"", ".", "."},
      {"cert.pem", "cert.pem", "."},
      {"./cert.pem", "cert.pem", "."},
      {"/cert.pem", "/cert.pem", "/"},
      {"/", "/", "/"},
      {"a/b/cert.pem", "a/b/cert.pem", "a/b"},
      {"a//b///cert.pem", "a/b/cert.pem", "a/b"},
      {"a/./b/./cert.pem", "a/b/cert.pem", "a/b"},
      {"a/b/../cert.pem", "a/cert.pem", "a"},
      {"a/../../cert.pem", "../cert.pem", ".."},
      {"../../x/cert.pem", "../../x/cert.pem", "../../x"},
      {"/../x/cert.pem", "/x/cert.pem", "/x"},
      {"/a/b/..", "/a", "/a/b"},  // the last element is "..": its directory is "/a/b"
      {"a/b/", "a/b", "a/b"},  // a trailing "/" leaves an empty last element
      {"tls/", "tls", "tls"},
      {"..", "..", "."},
      {"./", ".", "."},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.cleaned);
    EXPECT_EQ(DirectoryOf(c.path), c.directory);
  }
}

}  // namespace
}  // namespace vmledger::internal::utils
