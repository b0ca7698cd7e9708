// The intake's own work per event, without the network and the database: decoding the body,
// formatting the console dump and building the row's values. Two bodies: the test fixture as
// posted, and the one the load harness posts (the fixture with a machine configuration under
// configSpec, about 3 KB, mostly free-form).
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "server/handler/create_event_params.h"
#include "server/handler/pretty_print.h"
#include "server/models/cloud_event.h"

namespace vmledger::server {
namespace {

std::string ReadFile(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

const char* const kFixtures[] = {VMLEDGER_EVENT_FIXTURE, VMLEDGER_CONFIG_SPEC_FIXTURE};

void BM_DecodeCloudEvent(benchmark::State& state) {
  const std::string body = ReadFile(kFixtures[state.range(0)]);
  for (auto _ : state) {
    auto event = models::DecodeCloudEventReceived(body);
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeCloudEvent)->ArgName("config_spec")->Arg(0)->Arg(1);

void BM_FormatDump(benchmark::State& state) {
  const auto event = models::DecodeCloudEventReceived(ReadFile(kFixtures[state.range(0)]));
  if (!event.ok()) return state.SkipWithError(event.error().message().c_str());
  const std::tm now{};
  const handler::DumpValue values[] = {*event};
  for (auto _ : state) {
    auto dump = handler::FormatDump(now, log::SourceLocation::current(), values);
    benchmark::DoNotOptimize(dump);
  }
}
BENCHMARK(BM_FormatDump)->ArgName("config_spec")->Arg(0)->Arg(1);

// What the intake does with a body before the insert: decode it, dump it, build the row.
void BM_DecodeDumpParams(benchmark::State& state) {
  const std::string body = ReadFile(kFixtures[state.range(0)]);
  const std::tm now{};
  for (auto _ : state) {
    auto event = models::DecodeCloudEventReceived(body);
    if (!event.ok()) return state.SkipWithError(event.error().message().c_str());
    const handler::DumpValue values[] = {*event};
    auto dump = handler::FormatDump(now, log::SourceLocation::current(), values);
    benchmark::DoNotOptimize(dump);
    auto params = handler::ToCreateEventParams(*event, 1726279311);
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_DecodeDumpParams)->ArgName("config_spec")->Arg(0)->Arg(1);

void BM_CreateEventParams(benchmark::State& state) {
  const auto event = models::DecodeCloudEventReceived(ReadFile(VMLEDGER_EVENT_FIXTURE));
  if (!event.ok()) return state.SkipWithError(event.error().message().c_str());
  for (auto _ : state) {
    auto params = handler::ToCreateEventParams(*event, 1726279311);
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_CreateEventParams);

}  // namespace
}  // namespace vmledger::server
