/*
 * Checks process metrics in two steps: the parser alone on a fixed stat line, then the registered
 * metrics on the running test process. Live values can't be known beforehand, so they are held to
 * bounds or compared between two renders.
 */
#include "platform/metrics/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace vmledger::platform::metrics {
namespace {

TEST(ProcessMetrics, ParsesStatWithAnAwkwardCommandName) {
  // The command name may hold blanks and ")"; fields are counted from the last ")".
  const std::string text =
      "4242 (a) b) (c) S 1 4242 4242 0 -1 4194560 1000 0 0 0 150 25 0 0 20 0 9 0 123456 987654321 2048 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  // Counting "S" as the first field after the last ")", 150 is the twelfth, 25 the thirteenth and
  // 123456 the twentieth.
  const auto stat = ParseProcStat(text);
  ASSERT_TRUE(stat.ok()) << stat.error().message();
  EXPECT_EQ(stat->utime_ticks, 150);
  EXPECT_EQ(stat->stime_ticks, 25);
  EXPECT_EQ(stat->start_ticks, 123456);
  EXPECT_EQ(stat->vsize_bytes, 987654321);
  EXPECT_EQ(stat->rss_pages, 2048);
  EXPECT_FALSE(ParseProcStat("4242 (x) S 1 2 3").ok());
  EXPECT_FALSE(ParseProcStat("no parenthesis").ok());
}

// The newline before the name and the blank after it keep HELP and TYPE lines and longer names
// from matching. A missing sample gives -1, which the checks on live values reject.
double Sample(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

TEST(ProcessMetrics, ReadsThisProcess) {
  Registry r;
  ASSERT_TRUE(RegisterProcessMetrics(r).ok());
  const double fds_before = Sample(r.Render(), "process_open_fds");
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  // Rendered while the extra descriptor is still open, or the count would not rise by one.
  const std::string text = r.Render();
  ::close(extra);
  EXPECT_EQ(Sample(text, "process_open_fds"), fds_before + 1);
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(Sample(text, "process_max_fds"), 0);
  EXPECT_GE(Sample(text, "process_cpu_seconds_total"), 0);
  const double start = Sample(text, "process_start_time_seconds");
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // this test process started moments ago
}

}  // namespace
}  // namespace vmledger::platform::metrics
