// CreateEvent, one row per statement, against the same INSERT ... RETURNING written directly on
// the SQLite C API with the same settings and schema. The two should stay within 10%. Beside
// them the raw loop's group-commit form (N inserts per transaction, a savepoint each), the
// ceiling of the service's writer, which runs the same statements.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "db/db.h"
#include "migrations/migrations.h"
#include "platform/migrate/runner.h"

namespace vmledger {
namespace {

namespace fs = std::filesystem;
using db::queries::CreateEventParams;
using db::queries::Events;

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
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

log::Logger& Quiet() {
  static log::Logger logger(log::Level::kError, log::Logger::Format::kText, [](std::string_view) {},
                            [] { return log::Time{}; });
  return logger;
}

// A migrated database through the service's own code.
std::unique_ptr<db::Database> OpenMigrated(const std::string& path) {
  auto db = db::New(Quiet(), path);
  if (!db.ok()) return nullptr;
  platform::migrate::Runner runner(embedded::Migrations(), (*db)->DB(), [](std::string_view) {});
  if (runner.Up(platform::Context::Background(), "migrations")) return nullptr;
  return std::move(db).value();
}

CreateEventParams Sample() {
  CreateEventParams p;
  p.CloudId = "9a4c1d52-7d7e-4c55-9f0a-3b1f5c2e8d11";
  p.Source = "https://vcenter.example.internal/sdk";
  p.EventTime = {1726100000, true};
  p.ChainId = "48213";
  p.VmId = {"vm-1042", true};
  p.VmName = {"web-frontend-01", true};
  p.EventKey = {"48213", true};
  p.DatacenterId = {"datacenter-3", true};
  p.DatacenterName = {"DC-West", true};
  p.ComputeResourceId = {"domain-c8", true};
  p.ComputeResourceName = {"Cluster-Prod", true};
  p.UserName = {"VSPHERE.LOCAL\\svc-deploy", true};
  return p;
}

void BM_CreateEvent(benchmark::State& state) {
  Scratch scratch;
  // Migrated first and reopened, as a restarted service finds its file and as the raw loop does.
  const std::string path = scratch.File("db.sqlite3");
  if (!OpenMigrated(path)) {
    state.SkipWithError("cannot migrate the database");
    return;
  }
  auto db = db::New(Quiet(), path);
  if (!db.ok()) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  const CreateEventParams params = Sample();
  const auto ctx = platform::Context::Background();
  for (auto _ : state) {
    auto event = (*db)->Queries().CreateEvent(ctx, params);
    if (!event.ok()) {
      state.SkipWithError(event.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(event->Eid);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time: the checkpoints wait on the disk, which CPU time would leave out.
BENCHMARK(BM_CreateEvent)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr const char* kInsert = R"(-- name: CreateEvent :one
INSERT INTO "Events" (
    "CloudId", "Source", "EventTime", "ChainId", "VmId", "VmName", "EventKey",
    "DatacenterId", "DatacenterName", "ComputeResourceId", "ComputeResourceName", "UserName"
) VALUES (
    ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?
)
RETURNING Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,
    ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName
)";

void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void BindNullable(sqlite3_stmt* s, int i, const db::queries::NullableString& v) {
  if (v.Valid) {
    BindText(s, i, v.String);
  } else {
    sqlite3_bind_null(s, i);
  }
}
void ReadText(sqlite3_stmt* s, int i, std::string& out) {
  out.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, i)), static_cast<size_t>(sqlite3_column_bytes(s, i)));
}
void ReadNullable(sqlite3_stmt* s, int i, db::queries::NullableString& out) {
  out.Valid = sqlite3_column_type(s, i) != SQLITE_NULL;
  if (out.Valid) {
    ReadText(s, i, out.String);
  } else {
    out.String.clear();
  }
}

// Prepared statements of the raw loop, finalized with it.
class Prepared final {
 public:
  Prepared(sqlite3* conn, const char* sql) { sqlite3_prepare_v3(conn, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { sqlite3_finalize(stmt_); }
  bool Run() {
    const int rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The same work with nothing in between: one handle, the statement prepared once, the row read
// into the same record type. With `group` above 1, every `group` inserts share a transaction and
// each runs under a savepoint of its own, as the service's writer runs them.
void RawSqliteInsertReturning(benchmark::State& state, int64_t group = 1) {
  Scratch scratch;
  const std::string path = scratch.File("db.sqlite3");
  if (!OpenMigrated(path)) {
    state.SkipWithError("cannot migrate the database");
    return;
  }
  sqlite3* conn = nullptr;
  sqlite3_open_v2(("file:" + path).c_str(), &conn,
                  SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_exec(conn,
               "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000; PRAGMA synchronous = NORMAL; "
               "PRAGMA cache_size = 1000000000; PRAGMA foreign_keys = true; PRAGMA temp_store = MEMORY;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(conn, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(conn));
    sqlite3_close(conn);
    return;
  }
  const CreateEventParams p = Sample();
  Prepared begin(conn, "BEGIN"), commit(conn, "COMMIT"), savepoint(conn, "SAVEPOINT write"),
      release(conn, "RELEASE write");
  int64_t in_group = 0;
  for (auto _ : state) {
    if (group > 1) {
      if (in_group == 0 && !begin.Run()) {
        state.SkipWithError(sqlite3_errmsg(conn));
        break;
      }
      savepoint.Run();
    }
    BindText(stmt, 1, p.CloudId);
    BindText(stmt, 2, p.Source);
    sqlite3_bind_int64(stmt, 3, p.EventTime.Int64);
    BindText(stmt, 4, p.ChainId);
    BindNullable(stmt, 5, p.VmId);
    BindNullable(stmt, 6, p.VmName);
    BindNullable(stmt, 7, p.EventKey);
    BindNullable(stmt, 8, p.DatacenterId);
    BindNullable(stmt, 9, p.DatacenterName);
    BindNullable(stmt, 10, p.ComputeResourceId);
    BindNullable(stmt, 11, p.ComputeResourceName);
    BindNullable(stmt, 12, p.UserName);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      state.SkipWithError(sqlite3_errmsg(conn));
      break;
    }
    Events e;
    e.Eid = sqlite3_column_int64(stmt, 0);
    ReadText(stmt, 1, e.CloudId);
    ReadText(stmt, 2, e.Source);
    e.EventTime = {sqlite3_column_int64(stmt, 3), sqlite3_column_type(stmt, 3) != SQLITE_NULL};
    ReadText(stmt, 4, e.ChainId);
    ReadNullable(stmt, 5, e.VmId);
    ReadNullable(stmt, 6, e.EventKey);
    ReadNullable(stmt, 7, e.DatacenterName);
    ReadNullable(stmt, 8, e.ComputeResourceName);
    ReadNullable(stmt, 9, e.UserName);
    e.Processed = sqlite3_column_int64(stmt, 10);
    ReadNullable(stmt, 11, e.DatacenterId);
    ReadNullable(stmt, 12, e.ComputeResourceId);
    ReadNullable(stmt, 13, e.VmName);
    // Stepped to its end as the service does: that is where the row commits and where the
    // write-ahead log gets its automatic checkpoint, whose writes and sync are part of the cost.
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(conn));
      break;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    benchmark::DoNotOptimize(e.Eid);
    if (group > 1) {
      release.Run();
      if (++in_group == group) {
        in_group = 0;
        if (!commit.Run()) {
          state.SkipWithError(sqlite3_errmsg(conn));
          break;
        }
      }
    }
  }
  if (in_group > 0 && !commit.Run()) state.SkipWithError(sqlite3_errmsg(conn));
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(stmt);
  sqlite3_close_v2(conn);  // closes once the Prepared statements are finalized
}
void BM_RawSqliteInsertReturning(benchmark::State& state) { RawSqliteInsertReturning(state); }
BENCHMARK(BM_RawSqliteInsertReturning)->UseRealTime()->Unit(benchmark::kMicrosecond);

// N inserts per transaction, a savepoint each; N is the argument.
void BM_RawSqliteGroupCommit(benchmark::State& state) { RawSqliteInsertReturning(state, state.range(0)); }
BENCHMARK(BM_RawSqliteGroupCommit)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The service's writer with as many submitters as threads, each waiting for its own row: the
// groups form as they do under that many connections.
class SharedDatabase final {
 public:
  static SharedDatabase& Get() {
    static SharedDatabase shared;
    return shared;
  }
  Scratch scratch;
  std::unique_ptr<db::Database> db;
};

void BM_GroupWriter(benchmark::State& state) {
  SharedDatabase& shared = SharedDatabase::Get();
  if (state.thread_index() == 0) {
    const std::string path = shared.scratch.File("writer-" + std::to_string(state.threads()) + ".sqlite3");
    shared.db = OpenMigrated(path);
    if (!shared.db) state.SkipWithError("cannot migrate the database");
  }
  const CreateEventParams params = Sample();
  for (auto _ : state) {
    const platform::Error e = shared.db->Writer().Run([&params](db::queries::Queries& tx) {
      auto event = tx.CreateEvent(platform::Context::Background(), params);
      return event.ok() ? platform::Error() : event.error();
    });
    if (e) {
      state.SkipWithError(e.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) shared.db.reset();
}
BENCHMARK(BM_GroupWriter)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A fixed number of rows, STORAGE_BENCH_ROWS (default 100000), so that the loop's peak resident
// memory can be set beside the service's after it stored as many.
int64_t RowsFromEnvironment() {
  const char* text = std::getenv("STORAGE_BENCH_ROWS");
  const long long rows = text != nullptr ? std::atoll(text) : 0;
  return rows > 0 ? rows : 100000;
}
void BM_RawSqliteRows(benchmark::State& state) { RawSqliteInsertReturning(state); }
BENCHMARK(BM_RawSqliteRows)->Iterations(RowsFromEnvironment())->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vmledger
