#pragma once
// The three log streams.
//
//  * The configured logger: a Logger made once by New(), writing text or JSON lines to standard
//    output with a minimum level. Shared by reference with every component that logs; it must
//    outlive them. Thread-safe: each record is formatted into a buffer of the calling thread and
//    written as one line with one write(2) under the logger's lock.
//  * The default logger: Default(), process-wide, minimum level INFO, writing "LEVEL msg k=v ..."
//    through the plain logger.
//  * The plain logger: Print() and Fatal(), process-wide, writing "YYYY/MM/DD HH:MM:SS text" lines to
//    standard error; Fatal() then ends the process with status 1.
//
// Attributes are passed as alternating keys and values:
//   logger.Debug("Request recieved", "method", method, "path", path, "duration", elapsed);
// Values may be texts, integers, floating-point numbers, booleans, std::chrono::nanoseconds
// (duration), std::chrono::system_clock::time_point (time), platform::Error, or any RecordValue.
// A record below the minimum level costs only the level comparison.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "log/source_location.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace vmledger::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// "debug", "warn", "error" give those levels; every other text gives info (case-sensitive).
Level ToLevel(std::string_view text);
// ToLevel of the environment variable LOG_LEVEL.
Level GetLevel();

enum class Output { kText, kJson };
// "json" gives kJson; every other text kText (case-sensitive).
Output ToOutput(std::string_view text);
// ToOutput of the environment variable LOG_OUTPUT.
Output GetOutput();

// A structured value printed as a record: its named text form ("{Field:value ...}", unquoted;
// the logger quotes the whole when needed) and its JSON object form.
template <typename T>
concept RecordValue = requires(const T& v, std::string& out) {
  v.AppendLogText(out);
  v.AppendLogJson(out);
};

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

// One attribute: a key and a non-owning view of its value. Valid only during the logging call.
class Attr final {
 public:
  struct Record {
    const void* object;
    void (*append_text)(const void*, std::string&);
    void (*append_json)(const void*, std::string&);
  };
  using Value = std::variant<std::string_view, std::int64_t, double, bool, Duration, Time,
                             const platform::Error*, Record>;

  Attr(std::string_view key, std::string_view v) : key_(key), value_(v) {}
  Attr(std::string_view key, const std::string& v) : key_(key), value_(std::string_view(v)) {}
  Attr(std::string_view key, const char* v) : key_(key), value_(std::string_view(v)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Attr(std::string_view key, I v) : key_(key), value_(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view key, double v) : key_(key), value_(v) {}
  Attr(std::string_view key, bool v) : key_(key), value_(v) {}
  Attr(std::string_view key, Duration v) : key_(key), value_(v) {}
  Attr(std::string_view key, Time v) : key_(key), value_(v) {}
  Attr(std::string_view key, const platform::Error& v) : key_(key), value_(&v) {}
  template <RecordValue R>
  Attr(std::string_view key, const R& v)
      : key_(key),
        value_(Record{&v, [](const void* o, std::string& out) { static_cast<const R*>(o)->AppendLogText(out); },
                      [](const void* o, std::string& out) { static_cast<const R*>(o)->AppendLogJson(out); }}) {}

  std::string_view key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string_view key_;
  Value value_;
};

// A message text and the source location of the logging call, captured implicitly.
struct Message {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  Message(const S& message, SourceLocation where = SourceLocation::current())  // NOLINT
      : text(message), location(where) {}

  std::string_view text;
  SourceLocation location;
};

class Logger final {
 public:
  // Receives one complete line, line feed included; called only under the logger's lock.
  using Sink = std::function<void(std::string_view line)>;
  // Called by every logging thread, outside the lock: it must be thread-safe.
  using Clock = std::function<Time()>;

  enum class Format { kText, kJson, kDefault };

  Logger(Level min_level, Format format, Sink sink, Clock clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  bool Enabled(Level level) const { return static_cast<int>(level) >= min_severity_; }

  template <typename... KV>
  void Debug(Message m, const KV&... kv) { Log(Level::kDebug, m, kv...); }
  template <typename... KV>
  void Info(Message m, const KV&... kv) { Log(Level::kInfo, m, kv...); }
  template <typename... KV>
  void Warn(Message m, const KV&... kv) { Log(Level::kWarn, m, kv...); }
  template <typename... KV>
  void Error(Message m, const KV&... kv) { Log(Level::kError, m, kv...); }

  template <typename... KV>
  void Log(Level level, Message m, const KV&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "attributes are alternating keys and values");
    if (!Enabled(level)) return;
    LogPairs(level, m, std::make_index_sequence<sizeof...(KV) / 2>{}, std::forward_as_tuple(kv...));
  }

  // Formats and writes one record whose level is already known to be enabled.
  void Write(Level level, const Message& m, const Attr* attrs, std::size_t count);

 private:
  template <std::size_t... I, typename Tuple>
  void LogPairs(Level level, const Message& m, std::index_sequence<I...>, const Tuple& kv) {
    const std::array<Attr, sizeof...(I)> attrs{Attr(std::get<2 * I>(kv), std::get<2 * I + 1>(kv))...};
    Write(level, m, attrs.data(), attrs.size());
  }

  const int min_severity_;
  const Format format_;
  const Clock clock_;
  // Serialises whole lines; the sink is only ever called with it held.
  platform::sync::Mutex mutex_;
  const Sink sink_ GUARDED_BY(mutex_);
};

// The configured logger: writes to standard output (one write(2) per line, under its own lock),
// with the system clock and local time zone. Output kJson selects the JSON form, kText the text form.
std::unique_ptr<Logger> New(Level level, Output output);

// The default logger (process-wide, INFO and above, through the plain logger).
Logger& Default();

// The plain logger: writes the date-time prefix, the text and a line feed when the text lacks one,
// to standard error in one write(2). Shares its lock with the default logger.
void Print(std::string_view text);
// Print, then end the process at once with exit status 1.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace vmledger::log
