// Cost of one log record: formatted in text and JSON to a sink that discards the line, and
// dropped below the minimum level.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "log/log.h"
#include "platform/error/error.h"

namespace vmledger::log {
namespace {

// Handing the line's pointer to DoNotOptimize keeps the compiler from discarding the formatting as
// unused work. The clock is the real one, so a record's cost includes reading the time.
Logger MakeLogger(Level level, Logger::Format format) {
  return Logger(
      level, format, [](std::string_view line) { benchmark::DoNotOptimize(line.data()); },
      [] { return std::chrono::system_clock::now(); });
}

// After the message the arguments alternate between key and value; the duration is 1.534 ms. The
// text and JSON benchmarks share this record so that their results differ by format alone.
void LogRequest(Logger& logger) {
  logger.Info("Request recieved", "method", "POST", "path", "/api/event/vm/create", "status", 200, "duration",
              std::chrono::nanoseconds(1'534'000));
}

void BM_TextRecord(benchmark::State& state) {
  Logger logger = MakeLogger(Level::kInfo, Logger::Format::kText);
  for (auto _ : state) LogRequest(logger);
}
BENCHMARK(BM_TextRecord);

void BM_JsonRecord(benchmark::State& state) {
  Logger logger = MakeLogger(Level::kInfo, Logger::Format::kJson);
  for (auto _ : state) LogRequest(logger);
}
BENCHMARK(BM_JsonRecord);

void BM_TextRecordQuotedValues(benchmark::State& state) {
  Logger logger = MakeLogger(Level::kInfo, Logger::Format::kText);
  // Built once outside the loop, so the rounds time the formatting of an error whose message
  // contains spaces, not its construction.
  const platform::Error error = platform::Error::New("dial tcp 192.0.2.10:443: connect: connection refused");
  for (auto _ : state) {
    logger.Error("Failed to login to vCenter", "vcenter", "vc01.example.com", "user", "administrator@vsphere.local",
                 "error", error, "vm_id", "vm-1234");
  }
}
BENCHMARK(BM_TextRecordQuotedValues);

void BM_DroppedRecord(benchmark::State& state) {
  Logger logger = MakeLogger(Level::kInfo, Logger::Format::kText);
  for (auto _ : state) {
    // Debug is below the logger's kInfo minimum. The fields repeat those of LogRequest, so
    // comparing with BM_TextRecord shows what dropping saves; the arguments are still evaluated on
    // each call.
    logger.Debug("Request recieved", "method", "POST", "path", "/api/event/vm/create", "status", 200, "duration",
                 std::chrono::nanoseconds(1'534'000));
  }
}
BENCHMARK(BM_DroppedRecord);

}  // namespace
}  // namespace vmledger::log
