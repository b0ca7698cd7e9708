/*
 * Compares the build's revision with what git reports for the source tree, and holds the build
 * time and the toolchain text to the pattern of their documented form.
 */
#include "version/version.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace vmledger::version {
namespace {

// `git rev-parse HEAD` of the source tree, or empty when it is not a checkout or git is absent.
std::string SourceHead() {
  const char* source_dir = std::getenv("VMLEDGER_SOURCE_DIR");
  if (source_dir == nullptr || std::string(GIT_EXECUTABLE).empty()) return "";
  const std::string command =
      std::string("'") + GIT_EXECUTABLE + "' -C '" + source_dir + "' rev-parse HEAD 2>/dev/null";
  // The deleter runs pclose on each return below, which also waits for the child.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  char line[128] = {};
  // Outside a checkout git writes only to stderr, which is discarded, so there is no line to read.
  if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return "";
  std::string head(line);
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  return head;
}

TEST(Version, RevisionIsTheCheckedOutCommit) {
  const std::string head = SourceHead();
  // Holds for an empty head too: without a checkout SHA1Ver must be empty, and only the digit
  // check is skipped.
  EXPECT_EQ(SHA1Ver, head);
  if (!head.empty()) {
    EXPECT_TRUE(std::regex_match(std::string(SHA1Ver), std::regex("[0-9a-f]{40}")));
  }
}

TEST(Version, BuildTimeIsUtcInRfc3339Form) {
  EXPECT_TRUE(std::regex_match(std::string(BuildTime),
                               std::regex(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\dZ)")))
      << BuildTime;
}

TEST(Version, RuntimeVersionNamesCompilerAndStandardLibrary) {
  // The fallback compiler name "c++" and an empty library part do not match, so an unrecognised
  // toolchain fails here.
  EXPECT_TRUE(std::regex_match(std::string(RuntimeVersion),
                               std::regex(R"((g\+\+|clang\+\+) \d+\.\d+\.\d+ / (libstdc\+\+ \d{8}|libc\+\+ \d+))")))
      << RuntimeVersion;
}

}  // namespace
}  // namespace vmledger::version
