// The event queries on a migrated database file.
#include "db/queries/db.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/db.h"
#include "tests/support/temp_dir.h"

namespace vmledger::db::queries {
namespace {

using platform::Context;

class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::New(logger_, dir_ / "db.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    ASSERT_TRUE(db::RunMigrations(*db_).ok());
  }

  void Exec(const std::string& sql) {
    auto done = db_->DB().ExecContext(Context::Background(), sql);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }

  static CreateEventParams Params(const std::string& cloud_id, NullableInt64 time = {}) {
    CreateEventParams p;
    p.CloudId = cloud_id;
    p.Source = "https://vc.example/sdk";
    p.EventTime = time;
    p.ChainId = "chain-" + cloud_id;
    p.VmId = {"vm-1", true};
    p.VmName = {"web01", true};
    p.EventKey = {"1001", true};
    p.DatacenterId = {"datacenter-2", true};
    p.DatacenterName = {"DC0", true};
    p.ComputeResourceId = {"domain-c7", true};
    p.ComputeResourceName = {"Cluster0", true};
    p.UserName = {"admin", true};
    return p;
  }

  Events Create(const CreateEventParams& p) {
    auto e = db_->Queries().CreateEvent(Context::Background(), p);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? *e : Events{};
  }

  std::vector<std::string> ListedCloudIds() {
    auto list = db_->Queries().ListUnprocessedEvents(Context::Background());
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<std::string> ids;
    if (list.ok()) {
      for (const Events& e : *list) ids.push_back(e.CloudId);
    }
    return ids;
  }

  testing::TempDir dir_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText, [](std::string_view) {}, [] { return log::Time{}; }};
  std::unique_ptr<Database> db_;
};

TEST_F(QueriesTest, FindEventEidMatchesSourceAndIdExactly) {
  CreateEventParams other_source = Params("dup");
  other_source.Source = "https://vc2.example/sdk";
  Create(Params("a"));
  const std::int64_t first = Create(Params("dup")).Eid;
  Create(other_source);
  Create(Params("dup"));  // stored twice before redelivery was recognised
  struct Case {
    std::string source, id;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"https://vc.example/sdk", "dup", first},
      {"https://vc2.example/sdk", "dup", 3},
      {"https://vc.example/sdk", "DUP", std::nullopt},
      {"https://vc.example/sdk", "du", std::nullopt},
      {"https://vc3.example/sdk", "a", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.id);
    auto eid = db_->Queries().FindEventEid(Context::Background(), c.source, c.id);
    ASSERT_TRUE(eid.ok()) << eid.error().message();
    EXPECT_EQ(*eid, c.want);
  }
}

TEST_F(QueriesTest, CreateEventReturnsTheStoredRow) {
  const CreateEventParams p = Params("c1", {1726100000, true});
  const Events e = Create(p);
  EXPECT_EQ(e.Eid, 1);
  EXPECT_EQ(e.Processed, 0);
  // The wrapped intake's insert leaves the classification absent.
  Events want{1, "c1", p.Source, p.EventTime, p.ChainId, p.VmId, p.EventKey, p.DatacenterName,
              p.ComputeResourceName, p.UserName, 0, p.DatacenterId, p.ComputeResourceId, p.VmName,
              {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(e, want);
  auto listed = db_->Queries().ListUnprocessedEvents(Context::Background());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, std::vector<Events>{want});
}

TEST_F(QueriesTest, ClassifiedEventKeepsItsClassAndCarriedValues) {
  CreateEventParams p = Params("c1", {1726100000, true});
  p.EventClass = {"VmReconfiguredEvent", true};
  p.EventKind = {"change", true};
  p.NewName = {"web02", true};
  p.NewVcpus = {4, true};
  p.NewMemoryMB = {8192, true};
  p.Vcenter = {"vc.example", true};
  auto stored = db_->Queries().CreateClassifiedEvent(Context::Background(), p);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  const Events want{1, "c1", p.Source, p.EventTime, p.ChainId, p.VmId, p.EventKey, p.DatacenterName,
                    p.ComputeResourceName, p.UserName, 0, p.DatacenterId, p.ComputeResourceId, p.VmName,
                    p.EventClass, p.EventKind, p.NewName, p.NewVcpus, p.NewMemoryMB, p.Vcenter};
  EXPECT_EQ(*stored, want);
  auto listed = db_->Queries().ListEvents(Context::Background(), 0, 10, std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, std::vector<Events>{want});
}

TEST_F(QueriesTest, FindEventEidByVcenterKey) {
  CreateEventParams a = Params("a");
  a.Vcenter = {"vc.example", true};
  CreateEventParams b = Params("b");  // the same key, but stored without a vCenter
  ASSERT_TRUE(db_->Queries().CreateClassifiedEvent(Context::Background(), a).ok());
  ASSERT_TRUE(db_->Queries().CreateClassifiedEvent(Context::Background(), b).ok());
  ASSERT_TRUE(db_->Queries().CreateClassifiedEvent(Context::Background(), a).ok());
  struct Case {
    std::string vcenter, key;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"vc.example", "1001", 1},  // the first of two
      {"vc.example", "1002", std::nullopt},
      {"vc.other", "1001", std::nullopt},
      {"", "1001", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vcenter + " " + c.key);
    auto eid = db_->Queries().FindEventEidByVcenterKey(Context::Background(), c.vcenter, c.key);
    ASSERT_TRUE(eid.ok()) << eid.error().message();
    EXPECT_EQ(*eid, c.want);
  }
}

// Only creations, and rows stored before events had a kind, wait for the creation path.
TEST_F(QueriesTest, ListUnprocessedCreationsLeavesTheOtherKindsWaiting) {
  const auto create = [&](const std::string& id, std::int64_t time, const char* kind) {
    CreateEventParams p = Params(id, {time, true});
    if (kind != nullptr) p.EventKind = {kind, true};
    auto stored = db_->Queries().CreateClassifiedEvent(Context::Background(), p);
    EXPECT_TRUE(stored.ok());
  };
  create("change", 10, "change");
  create("late creation", 40, "creation");
  create("old row", 30, nullptr);
  create("removal", 5, "removal");
  create("move", 6, "move");
  create("rename", 7, "rename");
  create("early creation", 20, "creation");
  create("processed creation", 1, "creation");
  ASSERT_TRUE(db_->Queries().MarkEventProcessed(Context::Background(), 8).ok());
  auto listed = db_->Queries().ListUnprocessedCreations(Context::Background());
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::vector<std::string> ids;
  for (const Events& e : *listed) ids.push_back(e.CloudId);
  EXPECT_EQ(ids, (std::vector<std::string>{"early creation", "old row", "late creation"}));
  EXPECT_EQ((*listed)[0].EventKind, (NullableString{"creation", true}));
}

TEST_F(QueriesTest, InvalidNullablesAreStoredAsNullAndEmptyTextsAsText) {
  CreateEventParams p;  // every nullable invalid, every text empty
  p.VmId = {"written nowhere", false};
  p.EventTime = {99, false};
  const Events e = Create(p);
  Events want;
  want.Eid = e.Eid;
  EXPECT_EQ(e, want);
  auto row = db_->DB().QueryRowContext(
      Context::Background(),
      "SELECT typeof(CloudId) || typeof(Source) || typeof(ChainId), "
      "(EventTime IS NULL) + (VmId IS NULL) + (EventKey IS NULL) + (DatacenterName IS NULL) + "
      "(ComputeResourceName IS NULL) + (UserName IS NULL) + (DatacenterId IS NULL) + "
      "(ComputeResourceId IS NULL) + (VmName IS NULL) FROM \"Events\"");
  std::string types;
  std::int64_t nulls = 0;
  ASSERT_TRUE(row.Read(0, types).ok());
  ASSERT_TRUE(row.Read(1, nulls).ok());
  EXPECT_EQ(types, "texttexttext");
  EXPECT_EQ(nulls, 9);
}

TEST_F(QueriesTest, EidsIncreaseAndAreNeverReused) {
  const std::int64_t a = Create(Params("same")).Eid;
  const std::int64_t b = Create(Params("same")).Eid;  // nothing is unique but the key
  EXPECT_LT(a, b);
  Exec("DELETE FROM \"Events\" WHERE Eid = " + std::to_string(b));
  const std::int64_t c = Create(Params("same")).Eid;
  EXPECT_GT(c, b);
  EXPECT_EQ(ListedCloudIds(), (std::vector<std::string>{"same", "same"}));
}

// Each insert must commit through a step that reaches the end: only then does the engine
// checkpoint the write-ahead log, which otherwise grows by every row for the life of the process.
TEST_F(QueriesTest, WriteAheadLogStaysBoundedUnderManyInserts) {
  CreateEventParams p = Params("bulk");
  p.UserName = {std::string(1000, 'u'), true};
  constexpr int kRows = 5000;
  for (int i = 0; i < kRows; ++i) ASSERT_GT(Create(p).Eid, 0);
  const auto wal_bytes = std::filesystem::file_size(dir_ / "db.sqlite3-wal");
  // The automatic checkpoint restarts the log at 1000 pages (4 MiB); without it 5000 such rows
  // leave well over 20 MiB.
  EXPECT_LT(wal_bytes, 8u << 20);
  EXPECT_EQ(ListedCloudIds().size(), static_cast<std::size_t>(kRows));  // each insert ran once
}

TEST_F(QueriesTest, ListOrdersByEventTimeWithNullFirstAndSkipsProcessed) {
  EXPECT_EQ(ListedCloudIds(), std::vector<std::string>{});  // empty table: empty list, no error
  Create(Params("t30", {30, true}));
  Create(Params("null", {}));
  Create(Params("t10", {10, true}));
  Create(Params("t-5", {-5, true}));
  Create(Params("done", {1, true}));
  Exec("UPDATE \"Events\" SET Processed = 2 WHERE CloudId = 'done'");
  EXPECT_EQ(ListedCloudIds(), (std::vector<std::string>{"null", "t-5", "t10", "t30"}));
  Exec("UPDATE \"Events\" SET Processed = 1");
  EXPECT_EQ(ListedCloudIds(), std::vector<std::string>{});
}

TEST_F(QueriesTest, ValuesThatDoNotFitFailTheList) {
  Create(Params("ok", {1, true}));
  Exec("INSERT INTO \"Events\" (CloudId, Source, ChainId, EventTime) VALUES ('bad', 's', 'k', 'not a number')");
  auto list = db_->Queries().ListUnprocessedEvents(Context::Background());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "column 3 (EventTime): cannot read TEXT as int64");
  // The failed read closed its rows: the connection serves the next statement.
  Exec("DELETE FROM \"Events\" WHERE CloudId = 'bad'");
  EXPECT_EQ(ListedCloudIds(), std::vector<std::string>{"ok"});
}

TEST_F(QueriesTest, EngineErrorsComeBackUnchanged) {
  Exec("DROP TABLE \"Events\"");
  auto created = db_->Queries().CreateEvent(Context::Background(), Params("x"));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "SQL logic error: no such table: Events (1)");
  auto listed = db_->Queries().ListUnprocessedEvents(Context::Background());
  EXPECT_EQ(listed.error().message(), "SQL logic error: no such table: Events (1)");
}

TEST_F(QueriesTest, CancelledContextStopsTheList) {
  Create(Params("a", {1, true}));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto list = db_->Queries().ListUnprocessedEvents(ctx);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "context canceled");
  EXPECT_EQ(ListedCloudIds(), std::vector<std::string>{"a"});
}

// Calls `cancel` from inside the listing, when the engine reaches the row with Eid `at`: connections
// opened while it is installed get the function cancel_at_row(Eid), which kShadowingView calls on
// every row the listing reads. So the cancel lands at the same point of every run: while the
// statement steps, after it began and before it ends.
// Shadows "Events" on the connection that creates it (temporary objects come first in name lookup).
constexpr const char* kShadowingView =
    R"(CREATE TEMP VIEW "Events" AS SELECT * FROM main."Events" WHERE cancel_at_row(Eid))";

class CancelInsideTheListing {
 public:
  CancelInsideTheListing(std::function<void()> cancel, std::int64_t at) : cancel_(std::move(cancel)), at_(at) {
    current_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Install));
  }
  CancelInsideTheListing(const CancelInsideTheListing&) = delete;
  CancelInsideTheListing& operator=(const CancelInsideTheListing&) = delete;
  ~CancelInsideTheListing() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Install));
    current_ = nullptr;
  }
  int rows_seen() const { return rows_seen_.load(); }

 private:
  static int Install(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(db, "cancel_at_row", 1, SQLITE_UTF8, current_, &Call, nullptr, nullptr);
  }
  static void Call(sqlite3_context* context, int, sqlite3_value** args) {
    auto* self = static_cast<CancelInsideTheListing*>(sqlite3_user_data(context));
    ++self->rows_seen_;
    if (sqlite3_value_int64(args[0]) == self->at_) self->cancel_();
    sqlite3_result_int(context, 1);
  }

  static inline CancelInsideTheListing* current_ = nullptr;  // the one installed; tests run one at a time
  std::function<void()> cancel_;
  std::int64_t at_;
  std::atomic<int> rows_seen_{0};
};

TEST_F(QueriesTest, CancelledWhileTheListRunsStopsIt) {
  // (rows, the Eid at which the cancel comes): with few rows the whole scan fits between two
  // progress checks and the next row read sees the cancel; with many, the engine is interrupted
  // in the middle of its scan. The listing walks the unprocessed events in event-time order, and
  // the times fall as the Eids rise, so the last Eid is the first row read.
  struct Case {
    int rows;
    std::int64_t cancel_at;
    bool interrupted_mid_scan;
  };
  for (const Case c : {Case{3, 2, false}, Case{100000, 100000, true}}) {
    SCOPED_TRACE(c.rows);
    testing::TempDir dir;
    std::unique_ptr<Database> db;
    {
      auto made = db::New(logger_, dir / "db.sqlite3");
      ASSERT_TRUE(made.ok()) << made.error().message();
      db = std::move(made).value();
      ASSERT_TRUE(db::RunMigrations(*db).ok());
      ASSERT_TRUE(db->DB()
                      .ExecContext(Context::Background(),
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                       std::to_string(c.rows) +
                                       ") INSERT INTO \"Events\" (CloudId, Source, ChainId, EventTime) "
                                       "SELECT 'c' || i, 's', 'k', -i FROM n")
                      .ok());
    }
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    CancelInsideTheListing hook(cancel, c.cancel_at);
    auto reopened = db::New(logger_, dir / "db.sqlite3");  // a connection opened with the hook in place
    ASSERT_TRUE(reopened.ok());
    Database& listing = **reopened;
    ASSERT_TRUE(listing.DB().ExecContext(Context::Background(), kShadowingView).ok());

    auto list = listing.Queries().ListUnprocessedEvents(ctx);
    ASSERT_GT(hook.rows_seen(), 0) << "the listing never reached a row";
    ASSERT_FALSE(list.ok()) << "a cancelled listing came back whole";
    EXPECT_EQ(list.error().message(), "context canceled");
    if (c.interrupted_mid_scan) {
      EXPECT_LT(hook.rows_seen(), c.rows) << "the scan ran to its end";
    }
    // The rows were closed: the connection serves the next statement, and the list is whole again.
    EXPECT_TRUE(listing.DB().Ping().ok());
    auto again = listing.Queries().ListUnprocessedEvents(Context::Background());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->size(), static_cast<std::size_t>(c.rows));
  }
}

TEST_F(QueriesTest, SixteenThreadsInsertingAtOnceAllSucceed) {
  constexpr int kThreads = 16, kEach = 25;
  std::vector<std::vector<std::int64_t>> eids(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto e = db_->Queries().CreateEvent(Context::Background(), Params("t" + std::to_string(t)));
        if (e.ok()) {
          eids[t].push_back(e->Eid);
        } else {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::int64_t> distinct;
  for (const auto& list : eids) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    distinct.insert(list.begin(), list.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(ListedCloudIds().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vmledger::db::queries
