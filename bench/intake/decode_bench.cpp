// The intake's own work per event, without the network and the database: decoding the body,
// formatting the console dump and building the row's values, for the test fixture as posted.
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "server/handler/create_event_params.h"
#include "server/handler/pretty_print.h"
#include "server/models/cloud_event.h"

namespace vmledger::server {
namespace {

std::string Fixture() {
  std::ifstream file(VMLEDGER_EVENT_FIXTURE);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void BM_DecodeCloudEvent(benchmark::State& state) {
  const std::string body = Fixture();
  for (auto _ : state) {
    auto event = models::DecodeCloudEventReceived(body);
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeCloudEvent);

void BM_FormatDump(benchmark::State& state) {
  const auto event = models::DecodeCloudEventReceived(Fixture());
  if (!event.ok()) return state.SkipWithError(event.error().message().c_str());
  const std::tm now{};
  const handler::DumpValue values[] = {*event};
  for (auto _ : state) {
    auto dump = handler::FormatDump(now, log::SourceLocation::current(), values);
    benchmark::DoNotOptimize(dump);
  }
}
BENCHMARK(BM_FormatDump);

void BM_CreateEventParams(benchmark::State& state) {
  const auto event = models::DecodeCloudEventReceived(Fixture());
  if (!event.ok()) return state.SkipWithError(event.error().message().c_str());
  for (auto _ : state) {
    auto params = handler::ToCreateEventParams(*event, 1726279311);
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_CreateEventParams);

}  // namespace
}  // namespace vmledger::server
