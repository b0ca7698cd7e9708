#include "log/log.h"

#include <unistd.h>

#include <string>

#include "log/fd_write.h"
#include "log/record_format.h"

namespace vmledger::log {
namespace {

// Lines longer than this give their buffer back instead of keeping it for the next record.
constexpr std::size_t kRetainedCapacity = 64 * 1024;

int Severity(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kInfo:
    case Level::kWarn:
    case Level::kError:
      return static_cast<int>(level);
  }
  return static_cast<int>(Level::kInfo);
}

void AppendLine(Logger::Format format, std::string& out, const Record& record) {
  switch (format) {
    case Logger::Format::kText: AppendTextLine(out, record); return;
    case Logger::Format::kJson: AppendJsonLine(out, record); return;
    case Logger::Format::kDefault: AppendDefaultLine(out, record); return;
  }
}

}  // namespace

Logger::Logger(Level min_level, Format format, Sink sink, Clock clock)
    : min_severity_(Severity(min_level)), format_(format), clock_(std::move(clock)), sink_(std::move(sink)) {}

Logger::~Logger() = default;

void Logger::Write(Level level, const Message& m, const Attr* attrs, std::size_t count) {
  const Record record{clock_(), level, m, attrs, count};
  // One buffer per thread, reused across records. A record value that itself logs while being
  // formatted would find it in use; such a nested line gets a buffer of its own.
  thread_local std::string buffer;
  thread_local bool buffer_in_use = false;
  std::string nested;
  std::string& line = buffer_in_use ? nested : buffer;
  const bool owns_buffer = !buffer_in_use;
  buffer_in_use = true;
  line.clear();
  AppendLine(format_, line, record);
  {
    platform::sync::MutexLock lock(mutex_);
    sink_(line);
  }
  if (owns_buffer) {
    if (line.capacity() > kRetainedCapacity) std::string().swap(line);
    buffer_in_use = false;
  }
}

std::unique_ptr<Logger> New(Level level, Output output) {
  const Logger::Format format = output == Output::kJson ? Logger::Format::kJson : Logger::Format::kText;
  return std::make_unique<Logger>(
      level, format, [](std::string_view line) { WriteAll(STDOUT_FILENO, line); },
      [] { return std::chrono::system_clock::now(); });
}

}  // namespace vmledger::log
