/*
 * Checks a read-only tree of files built into the program, looked up by slash-separated path. File
 * contents are compared with the originals in the source tree, while directories, which have no
 * entry of their own, are derived from the file paths. Further tests cover near-miss paths,
 * listing order, a file generated during the build, and a tree without files.
 */
#include "platform/embed/embed.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::embedded {
// Only declared here, so the namespace and signatures must match the definitions that get linked
// in.
const platform::embed::Tree& TestTree();
const platform::embed::Tree& GeneratedTestTree();
}  // namespace vmledger::embedded

namespace vmledger::platform::embed {
namespace {

// Reads the original that an embedded file is compared with. The checks are EXPECT because ASSERT
// can't be used in a function that returns a value; without the variable it falls back to the
// current directory. Stream buffer iterators skip no whitespace, so the bytes arrive unchanged.
std::string ReadSource(const std::string& relative) {
  const char* root = std::getenv("VMLEDGER_SOURCE_DIR");
  EXPECT_NE(root, nullptr);
  std::ifstream in(std::string(root ? root : ".") + "/tests/platform/embed/testdata/" + relative,
                   std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbedTree, FilesKeepEveryByte) {
  const Tree& tree = embedded::TestTree();
  for (const char* path : {"hello.txt", "bytes.bin", "dir/a.txt", "dir/a/b.txt", "dir/empty.txt",
                           "dir/sub/deep.txt"}) {
    SCOPED_TRACE(path);
    const File* f = tree.Find(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, path);
    EXPECT_EQ(f->data, ReadSource(path));
  }
  // Fixed sizes back up the comparison above, and the count of six shows that nothing beyond the
  // listed files was embedded.
  EXPECT_EQ(tree.Find("bytes.bin")->data.size(), 256u + 10u);
  EXPECT_EQ(tree.Find("dir/empty.txt")->data.size(), 0u);
  EXPECT_EQ(tree.files().size(), 6u);
}

TEST(EmbedTree, FindMatchesWholePathsOnly) {
  const Tree& tree = embedded::TestTree();
  for (const char* path : {"", ".", "dir", "dir/", "/hello.txt", "hello", "hello.txt/", "dir/a",
                           "dir/b.txt", "DIR/a.txt", "missing"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tree.Find(path), nullptr);
  }
}

TEST(EmbedTree, DirectoriesAreImpliedByFilePaths) {
  const Tree& tree = embedded::TestTree();
  struct Case {
    const char* path;
    // "dir/a" is a directory because of dir/a/b.txt. "di" and "dir/a/b" are prefixes of file paths
    // too, but don't end at a slash, so they are not.
    bool is_dir;
  } cases[] = {{"", true},          {".", true},         {"dir", true},      {"dir/a", true},
               {"dir/sub", true},   {"dir/", false},     {"di", false},      {"hello.txt", false},
               {"dir/a.txt", false}, {"dir/a/b", false}, {"missing", false}, {"/dir", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tree.IsDir(c.path), c.is_dir);
  }
}

TEST(EmbedTree, ReadDirListsNamesSortedOnce) {
  const Tree& tree = embedded::TestTree();
  auto names = [&](const char* dir) {
    std::vector<std::string> out;
    // The added slash puts name and kind into one string, so a single comparison checks both.
    for (const DirEntry& e : tree.ReadDir(dir)) out.push_back(std::string(e.name) + (e.is_dir ? "/" : ""));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(""), (V{"bytes.bin", "dir/", "hello.txt"}));
  EXPECT_EQ(names("."), names(""));
  // "a" sorts before "a.txt" although "dir/a.txt" sorts before "dir/a/b.txt".
  EXPECT_EQ(names("dir"), (V{"a/", "a.txt", "empty.txt", "sub/"}));
  EXPECT_EQ(names("dir/a"), (V{"b.txt"}));
  // A path that is no directory gives an empty list, not an error.
  EXPECT_EQ(names("dir/"), V{});
  EXPECT_EQ(names("hello.txt"), V{});
  EXPECT_EQ(names("missing"), V{});
}

TEST(EmbedTree, FilesMadeDuringTheBuild) {
  const File* f = embedded::GeneratedTestTree().Find("css/made.css");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->data, "hello\n");
  EXPECT_TRUE(embedded::GeneratedTestTree().IsDir("css"));
}

TEST(EmbedTree, EmptyTable) {
  const Tree tree{std::span<const File>{}};
  EXPECT_EQ(tree.Find("x"), nullptr);
  // The root exists even when no file implies it.
  EXPECT_TRUE(tree.IsDir(""));
  EXPECT_FALSE(tree.IsDir("x"));
  EXPECT_TRUE(tree.ReadDir("").empty());
}

}  // namespace
}  // namespace vmledger::platform::embed
