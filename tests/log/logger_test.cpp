#include "log/log.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/error/error.h"

namespace vmledger::log {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view kFile = "tests/log/logger_test.cpp";

// Sets TZ for one test and puts the previous value back afterwards.
class ScopedTimeZone final {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2026-05-01 12:00:00 local time in a zone `offset` ahead of UTC, plus `fraction`.
Time LocalNoon(seconds offset, nanoseconds fraction = nanoseconds(0)) {
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  const Time utc_noon = std::chrono::system_clock::from_time_t(::timegm(&tm));
  return utc_noon - offset + std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

// A logger that keeps its lines and whose clock reads a fixed time and counts its reads.
struct CapturingLogger {
  explicit CapturingLogger(Logger::Format format, Level level = Level::kDebug, Time now = LocalNoon(seconds(0)))
      : logger(level, format, [this](std::string_view line) { lines.emplace_back(line); },
               [this, now] {
                 ++clock_reads;
                 return now;
               }) {}
  std::vector<std::string> lines;
  std::atomic<int> clock_reads = 0;  // the clock is called outside the logger's lock
  Logger logger;
};

// The line number of its own logging call, so expectations can name it.
int LogHelloFrom(Logger& logger) {
  const int line = __LINE__ + 1;
  logger.Info("hello", "k", "v");
  return line;
}

// The name the JSON form shows for LogHelloFrom: GCC's pretty name carries the namespaces,
// the builtin that stands in for std::source_location under clang 14 only the plain name.
#if defined(__cpp_lib_source_location)
constexpr std::string_view kHelloFunction = "vmledger::log::{anonymous}::LogHelloFrom";
#else
constexpr std::string_view kHelloFunction = "LogHelloFrom";
#endif

struct Pair final {
  std::string name;
  int count;
  void AppendLogText(std::string& out) const { out += "{Name:" + name + " Count:" + std::to_string(count) + "}"; }
  void AppendLogJson(std::string& out) const {
    out += "{\"Name\":\"" + name + "\",\"Count\":" + std::to_string(count) + "}";
  }
};

struct Single final {
  std::string name;
  void AppendLogText(std::string& out) const { out += "{Name:" + name + "}"; }
  void AppendLogJson(std::string& out) const { out += "{\"Name\":\"" + name + "\"}"; }
};

// Counts how often it is formatted.
struct Probe final {
  std::atomic<int>* formatted;
  void AppendLogText(std::string& out) const {
    ++*formatted;
    out += "{}";
  }
  void AppendLogJson(std::string& out) const {
    ++*formatted;
    out += "{}";
  }
};

TEST(LoggerTest, TextLine) {
  ScopedTimeZone tz("IST-5:30");
  CapturingLogger c(Logger::Format::kText, Level::kDebug, LocalNoon(seconds(5 * 3600 + 1800)));
  const int line = LogHelloFrom(c.logger);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], "time=2026-05-01T12:00:00.000+05:30 level=INFO source=" + std::string(kFile) + ":" +
                            std::to_string(line) + " msg=hello k=v\n");
}

TEST(LoggerTest, JsonLine) {
  ScopedTimeZone tz("UTC0");
  CapturingLogger c(Logger::Format::kJson);
  const int line = LogHelloFrom(c.logger);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], R"({"time":"2026-05-01T12:00:00Z","level":"INFO","source":{"function":")" +
                            std::string(kHelloFunction) + R"(","file":")" + std::string(kFile) +
                            R"(","line":)" + std::to_string(line) + R"(},"msg":"hello","k":"v"})" + "\n");
}

TEST(LoggerTest, RecordTimeInBothForms) {
  struct Case {
    const char* tz;
    seconds offset;
    nanoseconds fraction;
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      // Truncated to milliseconds in text, all digits but trailing zeros in JSON.
      {"UTC0", seconds(0), nanoseconds(123'900'000), "2026-05-01T12:00:00.123Z", "2026-05-01T12:00:00.1239Z"},
      {"UTC0", seconds(0), nanoseconds(999'999'999), "2026-05-01T12:00:00.999Z", "2026-05-01T12:00:00.999999999Z"},
      {"UTC0", seconds(0), nanoseconds(1), "2026-05-01T12:00:00.000Z", "2026-05-01T12:00:00.000000001Z"},
      {"UTC0", seconds(0), nanoseconds(0), "2026-05-01T12:00:00.000Z", "2026-05-01T12:00:00Z"},
      {"EST5", seconds(-5 * 3600), nanoseconds(123'900'000), "2026-05-01T12:00:00.123-05:00",
       "2026-05-01T12:00:00.1239-05:00"},
      {"IST-5:30", seconds(5 * 3600 + 1800), nanoseconds(500'000'000), "2026-05-01T12:00:00.500+05:30",
       "2026-05-01T12:00:00.5+05:30"},
      {"XYZ+3:45", seconds(-(3 * 3600 + 45 * 60)), nanoseconds(10'000'000), "2026-05-01T12:00:00.010-03:45",
       "2026-05-01T12:00:00.01-03:45"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tz);
    ScopedTimeZone tz(tc.tz);
    const Time now = LocalNoon(tc.offset, tc.fraction);
    CapturingLogger text(Logger::Format::kText, Level::kDebug, now);
    CapturingLogger json(Logger::Format::kJson, Level::kDebug, now);
    text.logger.Info("m", "at", now);
    json.logger.Info("m", "at", now);
    ASSERT_EQ(text.lines.size(), 1u);
    ASSERT_EQ(json.lines.size(), 1u);
    EXPECT_THAT(text.lines[0], StartsWith("time=" + std::string(tc.text) + " level=INFO "));
    EXPECT_THAT(text.lines[0], HasSubstr(" msg=m at=" + std::string(tc.text) + "\n"));
    EXPECT_THAT(json.lines[0], StartsWith(R"({"time":")" + std::string(tc.json) + R"(","level":"INFO",)"));
    EXPECT_THAT(json.lines[0], HasSubstr(R"("msg":"m","at":")" + std::string(tc.json) + "\"}\n"));
  }
}

TEST(LoggerTest, AttributeKinds) {
  ScopedTimeZone tz("UTC0");
  const platform::Error error = platform::Error::New("dial tcp: connection refused");
  const Time at = LocalNoon(seconds(0), nanoseconds(1'500'000));
  struct Case {
    std::string name;
    std::function<void(Logger&)> log;
    std::string text;  // what follows "msg=m "
    std::string json;  // what follows "\"msg\":\"m\","
  };
  const Case cases[] = {
      {"empty text", [](Logger& l) { l.Info("m", "k", ""); }, R"(k="")", R"("k":"")"},
      {"text with =", [](Logger& l) { l.Info("m", "k", "a=b"); }, R"(k="a=b")", R"("k":"a=b")"},
      {"backslash", [](Logger& l) { l.Info("m", "path", R"(C:\x)"); }, R"(path=C:\x)", R"("path":"C:\\x")"},
      {"std::string", [](Logger& l) { l.Info("m", "k", std::string("two words")); }, R"(k="two words")",
       R"("k":"two words")"},
      {"integers", [](Logger& l) { l.Info("m", "i", -42, "u", 7u, "big", std::int64_t{1} << 40); },
       "i=-42 u=7 big=1099511627776", R"("i":-42,"u":7,"big":1099511627776)"},
      {"floats", [](Logger& l) { l.Info("m", "a", 1e6, "b", 123456.0, "c", 0.00001, "d", 1e-7); },
       "a=1e+06 b=123456 c=1e-05 d=1e-07", R"("a":1000000,"b":123456,"c":0.00001,"d":1e-7)"},
      {"bools", [](Logger& l) { l.Info("m", "t", true, "f", false); }, "t=true f=false", R"("t":true,"f":false)"},
      {"duration", [](Logger& l) { l.Info("m", "frequency", std::chrono::nanoseconds(seconds(60))); },
       "frequency=1m0s", R"("frequency":60000000000)"},
      {"sub-second duration", [](Logger& l) { l.Info("m", "d", std::chrono::nanoseconds(1'500'000)); },
       "d=1.5ms", R"("d":1500000)"},
      {"time", [&](Logger& l) { l.Info("m", "at", at); }, "at=2026-05-01T12:00:00.001Z",
       R"("at":"2026-05-01T12:00:00.0015Z")"},
      {"error", [&](Logger& l) { l.Info("m", "error", error); }, R"(error="dial tcp: connection refused")",
       R"("error":"dial tcp: connection refused")"},
      {"record of two fields", [](Logger& l) { l.Info("m", "row", Pair{"vm-1", 2}); }, R"(row="{Name:vm-1 Count:2}")",
       R"("row":{"Name":"vm-1","Count":2})"},
      {"record of one field", [](Logger& l) { l.Info("m", "row", Single{"vm-1"}); }, "row={Name:vm-1}",
       R"("row":{"Name":"vm-1"})"},
      {"key that needs quotes", [](Logger& l) { l.Info("m", "a key", 1); }, R"("a key"=1)", R"("a key":1)"},
      {"key named time", [](Logger& l) { l.Info("m", "time", "later"); }, "time=later", R"("time":"later")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturingLogger text(Logger::Format::kText);
    CapturingLogger json(Logger::Format::kJson);
    tc.log(text.logger);
    tc.log(json.logger);
    ASSERT_EQ(text.lines.size(), 1u);
    ASSERT_EQ(json.lines.size(), 1u);
    EXPECT_THAT(text.lines[0], HasSubstr(" msg=m " + tc.text + "\n"));
    EXPECT_THAT(json.lines[0], HasSubstr(R"("msg":"m",)" + tc.json + "}\n"));
  }
}

TEST(LoggerTest, BuiltInTimeComesBeforeAnAttributeNamedTime) {
  ScopedTimeZone tz("UTC0");
  CapturingLogger text(Logger::Format::kText);
  CapturingLogger json(Logger::Format::kJson);
  text.logger.Info("Simulate adding to Inventory", "time", 1700000000);
  json.logger.Info("Simulate adding to Inventory", "time", 1700000000);
  EXPECT_THAT(text.lines.at(0), StartsWith("time=2026-05-01T12:00:00.000Z level=INFO "));
  EXPECT_THAT(text.lines.at(0), HasSubstr(R"( msg="Simulate adding to Inventory" time=1700000000)" "\n"));
  EXPECT_THAT(json.lines.at(0), StartsWith(R"({"time":"2026-05-01T12:00:00Z",)"));
  EXPECT_THAT(json.lines.at(0), HasSubstr(R"("msg":"Simulate adding to Inventory","time":1700000000})"));
}

TEST(LoggerTest, MessageQuotedWhenNeeded) {
  CapturingLogger c(Logger::Format::kText);
  c.logger.Info("Will listen on address");
  c.logger.Info("bare");
  c.logger.Info("");
  EXPECT_THAT(c.lines.at(0), HasSubstr(R"( msg="Will listen on address")" "\n"));
  EXPECT_THAT(c.lines.at(1), HasSubstr(" msg=bare\n"));
  EXPECT_THAT(c.lines.at(2), HasSubstr(R"( msg="")" "\n"));
}

TEST(LoggerTest, JsonEscapesMessageKeysAndValues) {
  CapturingLogger c(Logger::Format::kJson);
  c.logger.Error("line\nbreak \"q\" <b>&", "k\t", "\x01\xff\xe2\x80\xa8");
  EXPECT_THAT(c.lines.at(0),
              HasSubstr(R"("level":"ERROR",)"));
  EXPECT_THAT(c.lines.at(0), HasSubstr(R"("msg":"line\nbreak \"q\" <b>&","k\t":"\u0001\ufffd\u2028"})" "\n"));
}

TEST(LoggerTest, DefaultFormat) {
  CapturingLogger c(Logger::Format::kDefault, Level::kInfo);
  c.logger.Info("Will listen on address", "ip", "127.0.0.1", "port", "9443");
  c.logger.Warn("Specified TLS certificate or private key do not exist", "certificate", "./cert.pem", "tls-key",
                "my key.pem");
  c.logger.Info("a \"bare\" message", "empty", "");
  c.logger.Debug("never shown");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], "INFO Will listen on address ip=127.0.0.1 port=9443\n");
  EXPECT_EQ(c.lines[1],
            "WARN Specified TLS certificate or private key do not exist certificate=./cert.pem tls-key=\"my key.pem\"\n");
  EXPECT_EQ(c.lines[2], "INFO a \"bare\" message empty=\"\"\n");
}

TEST(LoggerTest, MinimumLevelFromLogLevel) {
  struct Case {
    const char* log_level;
    std::vector<std::string> shown;
  };
  const std::vector<std::string> info_up = {"INFO", "WARN", "ERROR"};
  const Case cases[] = {
      {"", info_up},
      {"info", info_up},
      {"DEBUG", info_up},
      {"trace", info_up},
      {"Warn", info_up},
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.log_level);
    ::setenv("LOG_LEVEL", tc.log_level, 1);
    std::atomic<int> formatted = 0;
    CapturingLogger c(Logger::Format::kDefault, GetLevel());
    c.logger.Debug("m", "probe", Probe{&formatted});
    c.logger.Info("m", "probe", Probe{&formatted});
    c.logger.Warn("m", "probe", Probe{&formatted});
    c.logger.Error("m", "probe", Probe{&formatted});
    std::vector<std::string> shown;
    for (const std::string& line : c.lines) shown.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(shown, tc.shown);
    // A dropped record is neither formatted nor timed.
    EXPECT_EQ(formatted.load(), static_cast<int>(tc.shown.size()));
    EXPECT_EQ(c.clock_reads.load(), static_cast<int>(tc.shown.size()));
  }
  ::unsetenv("LOG_LEVEL");
}

TEST(LoggerTest, OutputFromLogOutput) {
  struct Case {
    const char* log_output;
    Output want;
  };
  const Case cases[] = {
      {"json", Output::kJson}, {"JSON", Output::kText}, {"text", Output::kText},
      {"", Output::kText},     {"yaml", Output::kText}, {" json", Output::kText},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.log_output);
    ::setenv("LOG_OUTPUT", tc.log_output, 1);
    EXPECT_EQ(GetOutput(), tc.want);
  }
  ::unsetenv("LOG_OUTPUT");
  EXPECT_EQ(GetOutput(), Output::kText);
}

TEST(LoggerTest, LevelNamesAndSeverities) {
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kInfo), "INFO");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(Level::kError), "ERROR");
  // A level outside the four counts as info.
  CapturingLogger c(Logger::Format::kDefault, static_cast<Level>(3));
  EXPECT_FALSE(c.logger.Enabled(Level::kDebug));
  EXPECT_TRUE(c.logger.Enabled(Level::kInfo));
}

TEST(LoggerTest, ConcurrentCallersGetWholeLines) {
  CapturingLogger c(Logger::Format::kJson);  // the sink itself is not thread-safe
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) c.logger.Info("m", "thread", t, "payload", payload);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(c.lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& line : c.lines) {
    const std::size_t at = line.find(R"("thread":)");
    ASSERT_NE(at, std::string::npos) << line;
    const int t = line[at + 9] - '0';
    EXPECT_THAT(line, HasSubstr("\"payload\":\"" + std::string(200, static_cast<char>('a' + t)) + "\"}\n"));
  }
}

}  // namespace
}  // namespace vmledger::log
