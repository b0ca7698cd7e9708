/*
 * Registers callbacks that read the process's figures from /proc and the system's limits whenever
 * the registry renders. The helpers turn a failed read into NaN, which carries through the
 * arithmetic on it, so a scrape still shows the other series. ParseProcStat() is kept apart from
 * the file access and works on any text given to it. Only the start time is worked out once, at
 * registration.
 */
#include "platform/metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <string>

namespace vmledger::platform::metrics {
namespace {

// The whole of a small /proc file, or an empty text.
std::string ReadSmallFile(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    // The loop goes on until a read yields nothing, since /proc/stat can be longer than the buffer
    // on a machine with many processors.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The member pointer picks the field, so one function serves several series; each call reads the
// file afresh.
double SelfStat(double ProcStat::*field) {
  const auto stat = ParseProcStat(ReadSmallFile("/proc/self/stat"));
  return stat ? (*stat).*field : NAN;
}

double TicksPerSecond() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// Seconds since 1970 at which the system booted ("btime" of /proc/stat).
double BootTime() {
  const std::string text = ReadSmallFile("/proc/stat");
  // The leading line feed ties the match to the start of a line. It and "btime " make the 7
  // characters skipped below.
  const auto at = text.find("\nbtime ");
  if (at == std::string::npos) return NAN;
  double value = 0;
  const char* first = text.data() + at + 7;
  if (std::from_chars(first, text.data() + text.size(), value).ec != std::errc()) return NAN;
  return value;
}

double OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return NAN;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

double MaxFds() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return NAN;
  // RLIM_INFINITY is a huge integer, so it is turned into a real infinity, which is written as
  // "+Inf".
  return limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur);
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid ...": the fields after the last ")" are blank-separated; field 3 is
  // the state.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return Error::New("metrics: malformed /proc stat");
  std::string_view rest = text.substr(close + 1);
  ProcStat stat;
  // The process id and the command name count as fields 1 and 2. In "7 (a) b) S 1" the last ")" is
  // the one after b, so S becomes field 3 and 1 becomes field 4.
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find_first_of(" \n");
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Only blanks are skipped above, so the line feed at the end of the line gives an empty word
    // and ends the loop.
    if (word.empty()) break;
    ++field;
    double* target = nullptr;
    switch (field) {
      case 14: target = &stat.utime_ticks; break;
      case 15: target = &stat.stime_ticks; break;
      case 22: target = &stat.start_ticks; break;
      case 23: target = &stat.vsize_bytes; break;
      case 24: target = &stat.rss_pages; break;
      default: break;
    }
    if (target != nullptr && std::from_chars(word.data(), word.data() + word.size(), *target).ec != std::errc()) {
      return Error::New("metrics: malformed /proc stat field " + std::to_string(field));
    }
    // Field 24 is the last one needed. Returning only here means that a success has filled in all
    // five values.
    if (field == 24) return stat;
  }
  return Error::New("metrics: /proc stat too short");
}

Error RegisterProcessMetrics(Registry& registry) {
  const double ticks = TicksPerSecond();
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The start time does not change; reading it once also spares every scrape the /proc/stat read.
  const double start = BootTime() + SelfStat(&ProcStat::start_ticks) / ticks;
  // All six registrations run, in this order, before any result is looked at. An error reports the
  // first failure, while the series that were accepted stay registered.
  Error errors[] = {
      registry.AddCounterFunc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {},
                              [ticks] {
                                // Both times come from one read of the file, so their sum belongs
                                // to a single moment.
                                const auto stat = ParseProcStat(ReadSmallFile("/proc/self/stat"));
                                return stat ? (stat->utime_ticks + stat->stime_ticks) / ticks : NAN;
                              }),
      registry.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                            [page] { return SelfStat(&ProcStat::rss_pages) * page; }),
      registry.AddGaugeFunc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
                            [] { return SelfStat(&ProcStat::vsize_bytes); }),
      registry.AddGaugeFunc("process_open_fds", "Number of open file descriptors.", {}, OpenFds),
      registry.AddGaugeFunc("process_max_fds", "Maximum number of open file descriptors.", {}, MaxFds),
      registry.AddGaugeFunc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                            {}, [start] { return start; }),
  };
  for (Error& e : errors) {
    if (e) return e;
  }
  return {};
}

}  // namespace vmledger::platform::metrics
