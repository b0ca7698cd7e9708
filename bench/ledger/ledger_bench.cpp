// The periodic check in record mode against the vSphere API simulator peer, through the real
// vCenter sessions and a migrated database file:
//   RecordRunOverNewEvents     one run over 1,000 new events, each for a machine of its own:
//                              per event one session (login, lookup, folders, pool, logout) and one
//                              write; "ms_per_event" is the run's wall-clock time over the events.
//   RunWithNothingNew/history  the next run, with `history` events already processed and recorded:
//                              only the listing of what is left, so it stays flat as history grows
//                              (in simulate mode every run is as long as the first).
//
//   cmake --build build --target ledger_bench && build/bench/ledger/ledger_bench
//
// The simulator is started once (with 1,000 machines, which takes it a few seconds) and stopped
// by PID at exit; the logger formats its lines at info level and drops them.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "db/db.h"
#include "internal/tasks/processEvents.h"
#include "log/log.h"
#include "tests/internal/vcenter/test_peers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace queries = vmledger::db::queries;
using vmledger::platform::Context;

constexpr int kEvents = 1000;
constexpr int kMachinesPerPool = kEvents / 2;  // the model has two resource pools

vmledger::log::Logger& QuietLogger() {
  static vmledger::log::Logger logger(vmledger::log::Level::kInfo, vmledger::log::Logger::Format::kJson,
                                      [](std::string_view) {}, [] { return vmledger::log::Time{}; });
  return logger;
}

std::vector<std::string> PeerArgs() {
  setenv("VMLEDGER_BUILD_DIR", VMLEDGER_BUILD_DIR, 0);
  setenv("VCENTER_USERNAME", "checker", 1);
  setenv("VCENTER_PASSWORD", "s3cret", 1);
  setenv("VCENTER_ALLOWED_HOSTS", "127.0.0.1", 1);
  return {"-machines", std::to_string(kMachinesPerPool)};
}

// Destroyed at exit, which stops the simulator.
const vmledger::vcenter::testing::Simulator& Peer() {
  static const vmledger::vcenter::testing::Simulator peer(PeerArgs());
  return peer;
}

// A migrated database file of its own, removed with the object.
struct Ledger {
  vmledger::testing::TempDir dir;
  std::unique_ptr<vmledger::db::Database> db;

  Ledger() {
    auto opened = vmledger::db::New(QuietLogger(), dir / "db.sqlite3");
    if (!opened.ok() || vmledger::db::RunMigrations(**opened)) std::abort();
    db = std::move(*opened);
  }

  // One new event per machine of the simulator, in event-time order.
  void AddEvents(const std::string& source, const std::vector<std::string>& machines) {
    std::int64_t time = 1726221600;
    for (const std::string& vm : machines) {
      queries::CreateEventParams p;
      p.CloudId = "ce-" + vm;
      p.Source = source;
      p.EventTime = {time++, true};
      p.ChainId = "7";
      p.VmId = {vm, true};
      p.VmName = {"bench-" + vm, true};
      p.EventKey = {"4242", true};
      p.DatacenterId = {"datacenter-2", true};
      p.DatacenterName = {"DC0", true};
      p.ComputeResourceId = {"domain-c7", true};
      p.ComputeResourceName = {"DC0_C0", true};
      if (!db->Queries().CreateEvent(Context::Background(), p).ok()) std::abort();
    }
  }

  void Run() const {
    const vmledger::tasks::CronTask task{
        .Logger = QuietLogger(), .Database = *db, .Mode = vmledger::tasks::InventoryMode::kRecord};
    task.RunVmCheck(Context::Background(), QuietLogger()).IgnoreError();
  }

  std::int64_t Count(const char* sql) const {
    auto row = db->DB().QueryRowContext(Context::Background(), sql);
    std::int64_t n = -1;
    row.Read(0, n).IgnoreError();
    row.Close().IgnoreError();
    return n;
  }
};

std::vector<std::string> Machines() {
  std::vector<std::string> out;
  for (const auto& id : Peer().info().at("machines").as_array()) out.emplace_back(id.as_string());
  out.resize(kEvents);
  return out;
}

void RecordRunOverNewEvents(benchmark::State& state) {
  if (!Peer().started()) return state.SkipWithError("the simulator did not start");
  const std::vector<std::string> machines = Machines();
  std::int64_t recorded = 0;
  std::chrono::steady_clock::duration runs{};
  for (auto _ : state) {
    state.PauseTiming();
    auto ledger = std::make_unique<Ledger>();
    ledger->AddEvents(Peer().Url(), machines);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    ledger->Run();
    runs += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    recorded = ledger->Count("SELECT count(*) FROM \"Inventory\"");
    ledger.reset();
    state.ResumeTiming();
  }
  if (recorded != kEvents) state.SkipWithError("not every machine was recorded");
  state.counters["events"] = kEvents;
  state.counters["ms_per_event"] = std::chrono::duration<double, std::milli>(runs).count() /
                                   static_cast<double>(state.iterations() * kEvents);
}
BENCHMARK(RecordRunOverNewEvents)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

void RunWithNothingNew(benchmark::State& state) {
  if (!Peer().started()) return state.SkipWithError("the simulator did not start");
  const auto history = state.range(0);
  Ledger ledger;
  // The history as a recorded run leaves it: every event processed, every machine recorded.
  ledger.db->DB()
      .ExecContext(Context::Background(),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(history) +
                       ") INSERT INTO \"Events\" (\"CloudId\", \"Source\", \"EventTime\", \"ChainId\", \"VmId\", "
                       "\"Processed\") SELECT 'ce-' || i, 'src', i, '7', 'vm-' || i, 1 FROM n;"
                       "INSERT INTO \"Inventory\" (\"Name\", \"Vcenter\", \"VmId\") SELECT VmId, Source, VmId "
                       "FROM \"Events\";")
      .value();
  for (auto _ : state) ledger.Run();
  if (ledger.Count("SELECT count(*) FROM \"Events\" WHERE \"Processed\" = 0") != 0) {
    state.SkipWithError("events left");
  }
  state.counters["history"] = static_cast<double>(history);
}
BENCHMARK(RunWithNothingNew)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
