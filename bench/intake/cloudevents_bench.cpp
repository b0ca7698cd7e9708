// The CloudEvents intake's own work per event beside the wrapped form's, without the network:
// reading a binary-mode request (headers and the data as body) against decoding the wrapped body,
// and storing one event through the writer (the redelivery lookup and the insert in one
// transaction) against the wrapped form's single insert, on a migrated database file.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "db/db.h"
#include "platform/json/decode.h"
#include "platform/json/indented_writer.h"
#include "server/handler/create_event_params.h"
#include "server/handler/store_cloud_events.h"
#include "server/models/cloud_event.h"
#include "server/models/cloudevents_binding.h"

namespace vmledger::server {
namespace {

namespace fs = std::filesystem;

std::string Fixture() {
  std::ifstream file(VMLEDGER_EVENT_FIXTURE);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The fixture's data alone, as binary mode's body.
std::string FixtureData() {
  auto document = platform::json::Parse(Fixture());
  if (!document.ok()) return {};
  for (const auto& [key, value] : *document->if_object()->front().second.if_object()) {
    if (key != "data") continue;
    std::string out;
    platform::json::IndentedWriter w(out);
    w.Write(value);
    return out;
  }
  return {};
}

const std::vector<models::HeaderField> kBinaryHeaders = {
    {"Content-Type", "application/json"},
    {"Ce-Specversion", "1.0"},
    {"Ce-Id", "8f0d4c52-6b1e-4a3e-9d7c-2b9e5a1f3c44"},
    {"Ce-Source", "https://vcenter01.lab.example/sdk"},
    {"Ce-Type", "com.vmware.vsphere.VmCreatedEvent.v0"},
    {"Ce-Subject", "VmCreatedEvent"},
    {"Ce-Time", "2024-09-14T02:01:51.123456Z"},
};

void BM_ReadBinaryCloudEvent(benchmark::State& state) {
  const std::string body = FixtureData();
  for (auto _ : state) {
    auto result = models::ParseCloudEvents(kBinaryHeaders, body);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ReadBinaryCloudEvent);

void BM_DecodeWrappedCloudEvent(benchmark::State& state) {
  const std::string body = Fixture();
  for (auto _ : state) {
    auto event = models::DecodeCloudEventReceived(body);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_DecodeWrappedCloudEvent);

class Scratch final {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vmledger-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string File(const char* name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

log::Logger& Quiet() {
  static log::Logger logger(log::Level::kError, log::Logger::Format::kText, [](std::string_view) {},
                            [] { return log::Time{}; });
  return logger;
}

db::queries::CreateEventParams Params() {
  auto event = models::DecodeCloudEventReceived(Fixture());
  return event.ok() ? handler::ToCreateEventParams(*event, 1726279311) : db::queries::CreateEventParams{};
}

// Each iteration stores an event of its own id, as new events come in.
void BM_StoreThroughWriter(benchmark::State& state) {
  Scratch scratch;
  auto db = db::New(Quiet(), scratch.File("db.sqlite3"));
  if (!db.ok() || db::RunMigrations(**db)) return state.SkipWithError("cannot open the database");
  db::queries::CreateEventParams params = Params();
  auto out = std::make_shared<std::vector<handler::StoredEvent>>();
  std::int64_t n = 0;
  for (auto _ : state) {
    params.CloudId = std::to_string(++n);
    if (platform::Error e = (*db)->Writer().Run(handler::StoreCloudEvents({params}, out))) {
      return state.SkipWithError(e.message().c_str());
    }
  }
}
BENCHMARK(BM_StoreThroughWriter)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StoreWrappedInsert(benchmark::State& state) {
  Scratch scratch;
  auto db = db::New(Quiet(), scratch.File("db.sqlite3"));
  if (!db.ok() || db::RunMigrations(**db)) return state.SkipWithError("cannot open the database");
  db::queries::CreateEventParams params = Params();
  std::int64_t n = 0;
  for (auto _ : state) {
    params.CloudId = std::to_string(++n);
    auto row = (*db)->Queries().CreateEvent(platform::Context::Background(), params);
    if (!row.ok()) return state.SkipWithError(row.error().message().c_str());
  }
}
BENCHMARK(BM_StoreWrappedInsert)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vmledger::server
