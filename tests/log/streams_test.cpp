// The process-wide streams: New() on standard output, the default and plain loggers on
// standard error. Each test points the descriptor at a temporary file and reads it back.
#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vmledger::log {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// Redirects `fd` into a temporary file until destroyed (or Read() is called).
class CapturedFd final {
 public:
  explicit CapturedFd(int fd) : fd_(fd), saved_(::dup(fd)), file_(std::tmpfile()) {
    ::dup2(::fileno(file_), fd_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  ~CapturedFd() {
    Restore();
    std::fclose(file_);
  }

  // Puts the descriptor back and returns what was written to it.
  std::string Read() {
    // Restoring before the caller checks anything lets the test framework's own failure messages
    // reach the real stream instead of the temporary file.
    Restore();
    std::string text;
    // fd_ is a duplicate of this file's descriptor and shares its offset, which now stands after
    // the last byte written. Without the rewind fread would find nothing.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  // Takes effect once: setting saved_ to -1 turns the destructor's call after Read() into a no-op,
  // so a descriptor number that may have been reused is not closed a second time.
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }

  int fd_;
  int saved_;
  std::FILE* file_;
};

constexpr const char* kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(StreamsTest, ConfiguredLoggerWritesToStandardOutput) {
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  const std::unique_ptr<Logger> text = New(Level::kWarn, Output::kText);
  const std::unique_ptr<Logger> json = New(Level::kDebug, Output::kJson);
  text->Info("dropped");
  text->Warn("kept", "n", 1);
  json->Debug("debug shown");
  const std::string written = out.Read();
  EXPECT_EQ(err.Read(), "");
  std::vector<std::string> lines;
  std::istringstream in(written);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Fatal check, since the indexes below need both lines. The Info record is below kWarn, so only
  // two of the three calls give a line.
  ASSERT_EQ(lines.size(), 2u) << written;
  EXPECT_THAT(lines[0], MatchesRegex(R"(time=[0-9-]{10}T[0-9:]{8}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) level=WARN )"
                                     R"(source=tests/log/streams_test\.cpp:[0-9]+ msg=kept n=1)"));
  EXPECT_THAT(lines[1], MatchesRegex(R"(\{"time":"[^"]+","level":"DEBUG","source":\{"function":"[^"]+",)"
                                     R"("file":"tests/log/streams_test\.cpp","line":[0-9]+\},"msg":"debug shown"\})"));
}

TEST(StreamsTest, LinesFromManyThreadsNeverInterleave) {
  CapturedFd out(STDOUT_FILENO);
  const std::unique_ptr<Logger> logger = New(Level::kInfo, Output::kText);
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Long enough that unserialised writes would visibly tear.
      const std::string payload(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) logger->Info("m", "payload", payload);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string written = out.Read();
  std::istringstream in(written);
  int count = 0;
  // One letter plus 2999 repeats of it make the 3000 of a payload, so a line mixing two threads'
  // letters does not match.
  const std::regex whole(R"(time=\S+ level=INFO source=\S+ msg=m payload=([a-h])\1{2999})");
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 200);
  }
  // The loop above checks only lines that arrived; 8 * 200 = 1600 shows that none was lost.
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST(StreamsTest, DefaultLoggerWritesThroughThePlainLogger) {
  ::setenv("LOG_LEVEL", "debug", 1);  // has no effect on the default logger
  CapturedFd err(STDERR_FILENO);
  Default().Info("File not found, searching in same directory as binary", "filename", ".env");
  Default().Debug("never shown");
  Default().Error("Can't convert VCENTER_POLLING_SECONDS value to time duration. Defaulting to 60s", "value", "60",
                  "error", "time: missing unit in duration \"60\"");
  const std::string written = err.Read();
  ::unsetenv("LOG_LEVEL");
  // The single pattern covers everything captured, so a Debug line would break the match. The
  // error text has blanks and quotes, so it appears quoted with its inner quotes escaped, and the
  // run of backslashes stands for \"60\" in the output.
  EXPECT_THAT(written, MatchesRegex(std::string(kPrefix) +
                                    "INFO File not found, searching in same directory as binary filename=\\.env\n" +
                                    kPrefix +
                                    "ERROR Can't convert VCENTER_POLLING_SECONDS value to time duration\\. "
                                    "Defaulting to 60s value=60 error=\"time: missing unit in duration "
                                    "\\\\\"60\\\\\"\"\n"));
}

// Three calls, three lines: a line feed is added only where the text lacks one, and empty text
// still gives a prefix and a line feed.
TEST(StreamsTest, PlainLoggerAddsOneLineFeed) {
  CapturedFd err(STDERR_FILENO);
  Print("no line feed");
  Print("one line feed\n");
  Print("");
  EXPECT_THAT(err.Read(), MatchesRegex(std::string(kPrefix) + "no line feed\n" + kPrefix + "one line feed\n" +
                                       kPrefix + "\n"));
}

struct ReportsDestruction final {
  ~ReportsDestruction() { std::fputs("destructor ran\n", stderr); }
};

// The statement runs in a child process, whose standard error and exit status are checked. A
// normal exit() would destroy the static object and print its line, so Fatal has to end the
// process without running static destructors.
TEST(StreamsDeathTest, FatalWritesThenExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        static ReportsDestruction object;
        (void)object;
        Fatal("failed to connect: no route");
      },
      testing::ExitedWithCode(1),
      AllOf(MatchesRegex(std::string(kPrefix) + "failed to connect: no route\n"), Not(HasSubstr("destructor"))));
}

}  // namespace
}  // namespace vmledger::log
