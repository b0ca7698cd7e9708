#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/fd_write.h"
#include "platform/sync/mutex.h"

namespace vmledger::log {
namespace {

// The lock of standard error's lines, shared by the plain and the default logger. Never
// destroyed, so that threads still logging while the process exits find it intact.
platform::sync::Mutex& PlainMutex() {
  static auto* mutex = new platform::sync::Mutex();
  return *mutex;
}

void AppendPrefix(std::string& out, Time now) {
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::array<char, 32> buf;
  const int n = std::snprintf(buf.data(), buf.size(), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n > 0) out.append(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

void Print(std::string_view text) {
  thread_local std::string line;
  line.clear();
  AppendPrefix(line, std::chrono::system_clock::now());
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  platform::sync::MutexLock lock(PlainMutex());
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view text) {
  Print(text);
  // No destructors and no atexit handlers: other threads may still be using what they would
  // tear down, and every line is already written.
  std::_Exit(1);
}

Logger& Default() {
  static auto* logger = new Logger(
      Level::kInfo, Logger::Format::kDefault, [](std::string_view line) { Print(line); },
      [] { return std::chrono::system_clock::now(); });
  return *logger;
}

}  // namespace vmledger::log
