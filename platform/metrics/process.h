#pragma once
// The standard process series, read from /proc at each scrape:
//   process_cpu_seconds_total      user and system CPU time
//   process_resident_memory_bytes  resident set size
//   process_virtual_memory_bytes   virtual memory size
//   process_open_fds               open file descriptors
//   process_max_fds                the soft limit on open file descriptors
//   process_start_time_seconds     start time, seconds since 1970
// A value that cannot be read is shown as NaN. Linux only.

#include "platform/error/error.h"
#include "platform/metrics/registry.h"

namespace vmledger::platform::metrics {

// Registers the process series of the calling process on `registry`.
Error RegisterProcessMetrics(Registry& registry);

// The parts of /proc/self/stat the series use; exposed for tests.
struct ProcStat {
  double utime_ticks = 0;
  double stime_ticks = 0;
  double start_ticks = 0;  // since boot
  double vsize_bytes = 0;
  double rss_pages = 0;
};
// Parses the text of /proc/<pid>/stat (the command name may hold blanks and parentheses).
Result<ProcStat> ParseProcStat(std::string_view text);

}  // namespace vmledger::platform::metrics
