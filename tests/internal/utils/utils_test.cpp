/*
 * Exercises GetFilePath and FileExists against real files, and the dotted text of IPv4Address. The
 * path tests run in a temporary working directory, so a file found there can be told from one
 * found beside the test binary. CapturedStderr holds back standard error meanwhile, because
 * GetFilePath logs when it falls back to the executable's directory and must stay silent
 * otherwise.
 */
#include "internal/utils/utils.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vmledger::utils {
namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;

// Redirects standard error into a temporary file until Read().
class CapturedStderr final {
 public:
  // saved_ is declared before file_, so the original descriptor is duplicated before the body
  // replaces it. Working on the descriptor catches every writer in the process, not only C stdio.
  CapturedStderr() : saved_(::dup(STDERR_FILENO)), file_(std::tmpfile()) { ::dup2(::fileno(file_), STDERR_FILENO); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  ~CapturedStderr() {
    Restore();
    std::fclose(file_);
  }
  std::string Read() {
    // Ends the capture before reading, so later output goes to the real standard error again.
    Restore();
    std::string text;
    // file_ shares its offset with the descriptor that was written through, which stands at the
    // end of the text.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      // Marks the descriptor as restored, so the destructor does nothing more after a Read().
      saved_ = -1;
    }
  }
  int saved_;
  std::FILE* file_;
};

constexpr const char* kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

fs::path ExecutableDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Runs each test in a fresh working directory, away from the executable's.
class GetFilePathTest : public testing::Test {
 protected:
  void SetUp() override {
    original_ = fs::current_path();
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/utils-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The working directory is left before it is deleted.
    fs::current_path(original_);
    fs::remove_all(dir_);
  }

  fs::path original_;
  fs::path dir_;
};

TEST_F(GetFilePathTest, ExistingEntriesComeBackUnchanged) {
  std::ofstream("here.txt") << "x";
  fs::create_directory("subdir");
  CapturedStderr err;
  EXPECT_EQ(GetFilePath("here.txt"), "here.txt");
  EXPECT_EQ(GetFilePath("./here.txt"), "./here.txt");
  EXPECT_EQ(GetFilePath("subdir"), "subdir");
  EXPECT_EQ(GetFilePath((dir_ / "here.txt").string()), (dir_ / "here.txt").string());
  // A status query that fails for another reason than non-existence keeps the path too.
  EXPECT_EQ(GetFilePath("here.txt/inside"), "here.txt/inside");
  EXPECT_EQ(GetFilePath(""), "");
  EXPECT_EQ(err.Read(), "");
}

TEST_F(GetFilePathTest, FileOnlyBesideTheExecutable) {
  // The process id keeps runs that share the executable's directory apart.
  const std::string name = "beside-exe-" + std::to_string(::getpid()) + ".env";
  const fs::path beside = ExecutableDir() / name;
  std::ofstream(beside) << "A=1\n";
  CapturedStderr err;
  const std::string got = GetFilePath(name);
  const std::string logged = err.Read();
  // Removed before the checks, so a failed expectation leaves no file beside the binary.
  fs::remove(beside);
  EXPECT_EQ(got, beside.string());
  EXPECT_THAT(logged, MatchesRegex(std::string(kPrefix) +
                                   "INFO File not found, searching in same directory as binary filename=" + name +
                                   "\n"));
}

TEST_F(GetFilePathTest, MissingPathsAreJoinedBelowTheExecutableDirectory) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string exe_dir = ExecutableDir().string();
  // A missing path is joined below the executable's directory even when it is absolute, and then
  // cleaned: "/nonexistent-dir/./a/../cert.pem" loses "." and "a/..". A leading ".." climbs to the
  // parent directory.
  const Case cases[] = {
      {"missing.pem", exe_dir + "/missing.pem"},
      {"./certs/missing.pem", exe_dir + "/certs/missing.pem"},
      {"/nonexistent-dir//cert.pem", exe_dir + "/nonexistent-dir/cert.pem"},
      {"/nonexistent-dir/./a/../cert.pem", exe_dir + "/nonexistent-dir/cert.pem"},
      {"../missing.pem", ExecutableDir().parent_path().string() + "/missing.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CapturedStderr err;
    EXPECT_EQ(GetFilePath(c.path), c.want);
    // The log shows the path as the caller gave it, not the cleaned result.
    EXPECT_THAT(err.Read(), testing::HasSubstr("filename=" + c.path + "\n"));
  }
}

TEST_F(GetFilePathTest, FileExists) {
  std::ofstream("file") << "x";
  fs::create_directory("dir");
  fs::create_symlink("file", "link");
  // The target does not exist. Links are followed, so this one counts as missing while "link"
  // counts as a file.
  fs::create_symlink("nowhere", "dangling");
  EXPECT_TRUE(FileExists("file"));
  EXPECT_TRUE(FileExists("link"));
  EXPECT_FALSE(FileExists("dir"));
  EXPECT_FALSE(FileExists("missing"));
  EXPECT_FALSE(FileExists("dangling"));
  EXPECT_FALSE(FileExists("file/below"));
  EXPECT_FALSE(FileExists(""));
}

TEST(OutboundIPTest, DottedDecimal) {
  EXPECT_EQ((IPv4Address{{192, 0, 2, 10}}).String(), "192.0.2.10");
  EXPECT_EQ((IPv4Address{{0, 0, 0, 0}}).String(), "0.0.0.0");
  EXPECT_EQ((IPv4Address{{255, 255, 255, 255}}).String(), "255.255.255.255");
}

}  // namespace
}  // namespace vmledger::utils
