// The schema migrations on real database files: fresh, already migrated, and the broken states
// an operator may meet.
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "migrations/migrations.h"
#include "platform/migrate/runner.h"
#include "tests/support/temp_dir.h"

namespace vmledger::db {
namespace {

namespace sqlite = platform::sqlite;
using platform::Context;

// Files run in the order of the number that starts their name, and that number is the version
// recorded. A migration added at the end changes this list, the version lists below and the number
// of backward steps the tests need to reach an older schema.
const std::vector<std::string> kFreshLines = {
    "OK   20240912012927_init.sql",
    "OK   20240912231739_extend_updates.sql",
    "OK   20240913021038_events.sql",
    "OK   20240913043145_extend_events.sql",
    "OK   20261220120000_events_source_cloud_id.sql",
    "OK   20261220120100_inventory_vcenter_vm.sql",
    "OK   20261220130000_events_unprocessed.sql",
    "OK   20261220130100_events_class.sql",
    "OK   20261220130200_inventory_life.sql",
    "schema: successfully migrated database to version: 20261220130200",
};

// One column as PRAGMA table_info gives it: name, type, not null, default, primary key.
using Column = std::tuple<std::string, std::string, bool, std::string, bool>;

// Each test gets its own directory and an opened database on which no migration has run yet. Run
// moves the schema, Exec plants rows or tables, and the reading helpers return plain strings or
// tuples that can be compared whole. Calling Open again midway stands for a restart on the same
// file.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    // The old database goes first: it may still use its logger, which the next statement replaces,
    // and its connection should be closed before the file is opened again.
    db_.reset();
    // Discards every line and fixes the clock; these tests look at the runner's console lines, not
    // at the log.
    logger_ = std::make_unique<log::Logger>(log::Level::kDebug, log::Logger::Format::kText,
                                            [](std::string_view) {}, [] { return log::Time{}; });
    auto db = New(*logger_, dir_ / "db.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
  }

  // Runs the migrations up (or one down), collecting the console lines without their elapsed time.
  platform::Error Run(bool up = true) {
    // Holds the lines of the latest run only, so a test that runs several times compares just the
    // last step.
    lines_.clear();
    platform::migrate::Runner runner(embedded::Migrations(), db_->DB(), [this](std::string_view line) {
      std::string text(line);
      // Cuts from the last " (" when a line ends in a closing bracket, so "OK   x.sql (1ms)"
      // becomes "OK   x.sql". The summary lines do not end that way and stay whole.
      if (text.ends_with(")")) text.erase(text.rfind(" ("));
      lines_.push_back(text);
    });
    // Up applies everything outstanding, while Down undoes a single migration, so a test calls it
    // once for each step back.
    return up ? runner.Up(Context::Background(), "migrations") : runner.Down(Context::Background(), "migrations");
  }

  // A failed check here returns from this helper, not from the test that called it. The text may
  // hold several statements, as the hand-made version table below does.
  void Exec(const std::string& sql) {
    auto done = db_->DB().ExecContext(Context::Background(), sql);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }

  // Returns the first column of every row as text, whatever its type, which is why the tests
  // compare counts and versions with strings. A query that fails is reported and gives an empty
  // list.
  std::vector<std::string> Strings(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db_->DB().QueryContext(Context::Background(), sql);
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string s;
      EXPECT_TRUE(rows->Read(0, s).ok());
      out.push_back(s);
    }
    return out;
  }

  // The steps of the engine's plan for `sql`, joined by "; ".
  std::string QueryPlan(const std::string& sql) {
    std::string plan;
    auto rows = db_->DB().QueryContext(Context::Background(), "EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows.ok()) return plan;
    while (rows->Next()) {
      std::string step;
      // Column 3 of the engine's plan output is the readable description; the columns before it
      // only number the steps.
      EXPECT_TRUE(rows->Read(3, step).ok());
      plan += (plan.empty() ? "" : "; ") + step;
    }
    return plan;
  }

  // Leaves out sqlite_sequence, which the engine adds by itself for AUTOINCREMENT keys.
  std::vector<std::string> Tables() {
    return Strings("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY name");
  }
  // Ordered by id, so the list shows the order in which versions were recorded. A backward step
  // takes its version off this list.
  std::vector<std::string> Versions() { return Strings("SELECT version_id FROM schema_version ORDER BY id"); }

  std::vector<Column> TableInfo(const std::string& table) {
    std::vector<Column> out;
    // Column 0 is just the position, which the order of the result already gives, so reading
    // starts at 1.
    auto rows = db_->DB().QueryContext(Context::Background(), "PRAGMA table_info(\"" + table + "\")");
    EXPECT_TRUE(rows.ok());
    while (rows->Next()) {
      std::string name, type, dflt;
      std::int64_t notnull = 0, pk = 0;
      EXPECT_TRUE(rows->Read(1, name).ok());
      EXPECT_TRUE(rows->Read(2, type).ok());
      EXPECT_TRUE(rows->Read(3, notnull).ok());
      // A column without a default gives null here, kept as an empty string. The expected lists
      // use "" in that place.
      if (!rows->IsNull(4)) {
        EXPECT_TRUE(rows->Read(4, dflt).ok());
      }
      EXPECT_TRUE(rows->Read(5, pk).ok());
      // The engine gives the column's place within the primary key, counted from 1, and 0 for the
      // others; only whether it belongs to the key is kept.
      out.emplace_back(name, type, notnull != 0, dflt, pk != 0);
    }
    return out;
  }

  // The order of these members matters on destruction, which runs backwards: the database closes
  // before its logger goes, and the directory is removed last, when nothing holds its files open.
  testing::TempDir dir_;
  std::unique_ptr<log::Logger> logger_;
  std::unique_ptr<Database> db_;
  std::vector<std::string> lines_;
};

// Builds plain nullable text columns without a default, the kind that a later migration adds most
// simply.
std::vector<Column> Texts(std::vector<std::string> names) {
  std::vector<Column> out;
  for (auto& n : names) out.emplace_back(n, "TEXT", false, "", false);
  return out;
}

// The Events table as the third migration leaves it. The fresh schema test derives the final
// layout from it, and the test of the fourth migration expects exactly this after stepping back.
const std::vector<Column> kEventsV3 = {
    {"Eid", "INTEGER", false, "", true},        {"CloudId", "TEXT", true, "", false},
    {"Source", "TEXT", true, "", false},        {"EventTime", "INTEGER", false, "", false},
    {"ChainId", "TEXT", true, "", false},       {"VmId", "TEXT", false, "", false},
    {"EventKey", "TEXT", false, "", false},     {"Datacenter", "TEXT", false, "", false},
    {"ComputeResource", "TEXT", false, "", false}, {"UserName", "TEXT", false, "", false},
    {"Processed", "INTEGER", true, "0", false},
};

TEST_F(MigrateTest, FreshFileGetsTheWholeSchema) {
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(lines_, kFreshLines);
  EXPECT_EQ(Tables(), (std::vector<std::string>{"Events", "Inventory", "Updates", "schema_version"}));
  // The leading 0 is a starting row that belongs to no file. It gives the runner a current version
  // before the first migration.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0", "20240912012927", "20240912231739", "20240913021038",
                                                  "20240913043145", "20261220120000", "20261220120100",
                                                  "20261220130000", "20261220130100", "20261220130200"}));
  // Ids 1 to 10 are the starting row and the nine migrations, each recorded once and marked as
  // applied.
  EXPECT_EQ(Strings("SELECT group_concat(id || ':' || is_applied, ' ') FROM schema_version"),
            std::vector<std::string>{"1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1"});
  // tstamp is the engine's UTC time as "YYYY-MM-DD HH:MM:SS".
  for (const std::string& t : Strings("SELECT tstamp FROM schema_version")) {
    EXPECT_EQ(t.size(), 19u) << t;
    // Passing the text through datetime() and getting it back unchanged shows that it is a real
    // date in the engine's own form, not just 19 characters.
    EXPECT_EQ(Strings("SELECT datetime('" + t + "') = '" + t + "'"), std::vector<std::string>{"1"});
  }

  // The comparison covers order as well as names and types. Added columns come last: 17 from
  // before the life migration, then 7 for the current values, 24 in all.
  const std::vector<Column> inventory = {
      {"Iid", "INTEGER", false, "", true},        {"Name", "TEXT", true, "", false},
      {"Vcenter", "TEXT", true, "", false},       {"VmId", "TEXT", false, "", false},
      {"EventKey", "TEXT", false, "", false},     {"EventId", "TEXT", false, "", false},
      {"CreationTime", "INTEGER", false, "", false}, {"DeletionTime", "INTEGER", false, "", false},
      {"ResourcePool", "TEXT", false, "", false}, {"VmType", "TEXT", false, "", false},
      {"Datacenter", "TEXT", false, "", false},   {"Cluster", "TEXT", false, "", false},
      {"Folder", "TEXT", false, "", false},       {"ProvisionedDisk", "REAL", false, "", false},
      {"InitialVcpus", "INTEGER", false, "", false}, {"InitialRam", "INTEGER", false, "", false},
      {"SrmPlaceholder", "INTEGER", false, "", false},
      // A machine's values now, beside the initial ones above.
      {"CurrentName", "TEXT", false, "", false},    {"CurrentVcpus", "INTEGER", false, "", false},
      {"CurrentRam", "INTEGER", false, "", false},  {"CurrentProvisionedDisk", "REAL", false, "", false},
      {"CurrentResourcePool", "TEXT", false, "", false}, {"CurrentCluster", "TEXT", false, "", false},
      {"CurrentFolder", "TEXT", false, "", false},
  };
  EXPECT_EQ(TableInfo("Inventory"), inventory);
  // The first 9 columns were there before the life migration, which adds the last 4.
  const std::vector<Column> updates = {
      {"Uid", "INTEGER", false, "", true},          {"InventoryId", "INTEGER", false, "", false},
      {"UpdateTime", "INTEGER", false, "", false},  {"UpdateType", "TEXT", true, "", false},
      {"NewVcpus", "INTEGER", false, "", false},    {"NewRam", "INTEGER", false, "", false},
      {"NewResourcePool", "TEXT", false, "", false}, {"EventKey", "TEXT", false, "", false},
      {"EventId", "TEXT", false, "", false},        {"NewName", "TEXT", false, "", false},
      {"NewProvisionedDisk", "REAL", false, "", false}, {"NewCluster", "TEXT", false, "", false},
      {"NewFolder", "TEXT", false, "", false},
  };
  EXPECT_EQ(TableInfo("Updates"), updates);
  std::vector<Column> events = kEventsV3;
  // Columns 7 and 8 are renamed where they stand, so the positions after them do not move.
  std::get<0>(events[7]) = "DatacenterName";
  std::get<0>(events[8]) = "ComputeResourceName";
  // The first three of these belong to the fourth migration. The other three start the six columns
  // of the events class, completed by the three added below: 11 + 3 + 6 = 20.
  for (auto& c : Texts({"DatacenterId", "ComputeResourceId", "VmName", "EventClass", "EventKind", "NewName"})) {
    events.push_back(c);
  }
  events.emplace_back("NewVcpus", "INTEGER", false, "", false);
  events.emplace_back("NewMemoryMB", "INTEGER", false, "", false);
  events.emplace_back("Vcenter", "TEXT", false, "", false);
  EXPECT_EQ(TableInfo("Events"), events);
  // Five indexes, none unique: the redelivery lookups' by source and id and by vCenter and event
  // key, the check's over the events not yet processed (partial, so it holds only those), the
  // inventory's by vCenter and machine id, and a machine's updates in order.
  EXPECT_EQ(Strings("SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                    "ORDER BY name"),
            (std::vector<std::string>{"EventsSourceCloudId Events", "EventsUnprocessed Events",
                                      "EventsVcenterEventKey Events", "InventoryVcenterVmId Inventory",
                                      "UpdatesInventoryId Updates"}));
  // Reading the partial flag confirms that the index has a WHERE clause; its name alone would not
  // show it.
  EXPECT_EQ(Strings("SELECT \"partial\" FROM pragma_index_list('Events') WHERE name = 'EventsUnprocessed'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(Strings("SELECT group_concat(name, ',') FROM pragma_index_info('EventsUnprocessed')"),
            std::vector<std::string>{"EventTime"});
  // The check's listing (rows not yet processed, by event time) reads the index alone: no scan of
  // the processed history, and no sort.
  EXPECT_EQ(QueryPlan("SELECT Eid FROM \"Events\" WHERE \"Processed\" = 0 ORDER BY \"EventTime\" ASC"),
            "SCAN Events USING INDEX EventsUnprocessed");
  EXPECT_EQ(Strings("SELECT group_concat(name, ',') FROM pragma_index_info('EventsVcenterEventKey')"),
            std::vector<std::string>{"Vcenter,EventKey"});
  // Uid comes second, so the entries of one machine already lie in the order of its updates and
  // need no sort.
  EXPECT_EQ(Strings("SELECT group_concat(name, ',') FROM pragma_index_info('UpdatesInventoryId')"),
            std::vector<std::string>{"InventoryId,Uid"});
  EXPECT_EQ(Strings("SELECT group_concat(name, ',') FROM pragma_index_info('EventsSourceCloudId')"),
            std::vector<std::string>{"Source,CloudId"});
  // The index must stay non-unique, because a database may already hold the same event twice and
  // creating a unique index on it would fail.
  EXPECT_EQ(Strings("SELECT \"unique\" FROM pragma_index_list('Events') WHERE name = 'EventsSourceCloudId'"),
            std::vector<std::string>{"0"});
  // The default of tstamp is given as the expression's own text, so it is compared as text and not
  // as a time.
  EXPECT_EQ(TableInfo("schema_version"), (std::vector<Column>{{"id", "INTEGER", false, "", true},
                                                               {"version_id", "INTEGER", true, "", false},
                                                               {"is_applied", "INTEGER", true, "", false},
                                                               {"tstamp", "TIMESTAMP", false, "datetime('now')", false}}));
  // Keys are AUTOINCREMENT: the engine tracks them in its sequence table.
  EXPECT_EQ(Strings("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%'"),
            std::vector<std::string>{"4"});
  EXPECT_EQ(Strings("SELECT group_concat(name, ',') FROM pragma_index_info('InventoryVcenterVmId')"),
            std::vector<std::string>{"Vcenter,VmId"});
}

TEST_F(MigrateTest, SecondStartChangesNothing) {
  ASSERT_TRUE(Run().ok());
  // Compares the stored statements of the whole schema and every field of the version rows, time
  // included, so even a row rewritten with the same version would be noticed.
  const auto schema = Strings("SELECT sql FROM sqlite_master ORDER BY name");
  const auto versions = Strings("SELECT id || version_id || is_applied || tstamp FROM schema_version");
  Open();  // as a new process would
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(lines_, std::vector<std::string>{"schema: no migrations to run. current version: 20261220130200"});
  EXPECT_EQ(Strings("SELECT sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(Strings("SELECT id || version_id || is_applied || tstamp FROM schema_version"), versions);
}

TEST_F(MigrateTest, OnlyTheLastVersionRecordedListsTheMissingOnes) {
  // Builds the version table by hand with only the fourth migration recorded, so the three files
  // before it have no row.
  Exec("CREATE TABLE schema_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
       "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));"
       "INSERT INTO schema_version (version_id, is_applied) VALUES (0, 1), (20240913043145, 1);");
  // The runner refuses before changing anything: it lists the three in version order, prints no
  // console line and creates no table. The five later files are not listed, since they come after
  // the current version.
  platform::Error error = Run();
  EXPECT_EQ(error.message(),
            "error: found 3 missing migrations before current version 20240913043145:\n"
            "\tversion 20240912012927: migrations/20240912012927_init.sql\n"
            "\tversion 20240912231739: migrations/20240912231739_extend_updates.sql\n"
            "\tversion 20240913021038: migrations/20240913021038_events.sql");
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(Tables(), std::vector<std::string>{"schema_version"});
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0", "20240913043145"}));
}

TEST_F(MigrateTest, EmptyVersionTableHasNoCurrentVersion) {
  // The table exists but lacks even the starting row for version 0. That is different from a fresh
  // file, where the runner creates the table and that row itself.
  Exec("CREATE TABLE schema_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
       "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))");
  EXPECT_EQ(Run().message(), "no next version found");
  EXPECT_EQ(Tables(), std::vector<std::string>{"schema_version"});
}

TEST_F(MigrateTest, NewestRowOfAVersionDecides) {
  // The newest row of 20261220130200 says not applied, so the walk goes on to the one before.
  ASSERT_TRUE(Run().ok());
  // This row gets id 11, while the row with id 10 says that the same version is applied. The
  // higher id wins, so the current version falls back to 20261220130100.
  Exec("INSERT INTO schema_version (version_id, is_applied) VALUES (20261220130200, 0)");
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(lines_, std::vector<std::string>{"schema: no migrations to run. current version: 20261220130100"});
}

TEST_F(MigrateTest, FailedMigrationIsRolledBackAndTheOnesBeforeItStay) {
  // An Updates table that already has EventKey. The first migration leaves it as it is, and the
  // second then fails on adding that column.
  Exec("CREATE TABLE \"Updates\" (\"Uid\" INTEGER PRIMARY KEY AUTOINCREMENT, \"UpdateType\" TEXT NOT NULL, EventKey TEXT)");
  platform::Error error = Run();
  // The message names the file, the statements with their line breaks escaped, and the engine's
  // own error with its code.
  EXPECT_EQ(error.message(),
            "ERROR 20240912231739_extend_updates.sql: failed to run SQL migration: failed to execute SQL query "
            "\"ALTER TABLE \\\"Updates\\\" ADD COLUMN EventKey TEXT;\\nALTER TABLE \\\"Updates\\\" ADD COLUMN EventId "
            "TEXT;\": SQL logic error: duplicate column name: EventKey (1)");
  EXPECT_EQ(lines_, std::vector<std::string>{"OK   20240912012927_init.sql"});
  // The failed version leaves no row, while the one before it keeps its own. Events is missing
  // from the tables because the run stops at the first failure.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0", "20240912012927"}));
  EXPECT_EQ(Tables(), (std::vector<std::string>{"Inventory", "Updates", "schema_version"}));
  EXPECT_EQ(TableInfo("Updates").size(), 3u);  // the existing table, untouched

  // The next start tries again and fails the same way.
  Open();
  // Nothing recorded the failed attempt, so a restart meets the same state and must give the same
  // message.
  EXPECT_EQ(Run().message(), error.message());
}

TEST_F(MigrateTest, LifeColumnsBackwardsRestoreTheTablesAsTheyWere) {
  ASSERT_TRUE(Run().ok());
  ASSERT_TRUE(Run(false).ok());  // the life columns
  ASSERT_TRUE(Run(false).ok());  // the events class
  // Taken two steps back, below both migrations that add columns. The test goes up again, takes
  // the same two steps and compares the stored table statements word for word.
  const auto before = Strings("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(Run().ok());
  ASSERT_TRUE(Run(false).ok());
  EXPECT_EQ(lines_, std::vector<std::string>{"OK   20261220130200_inventory_life.sql"});
  // 24 columns less the 7 current ones, and below 13 less 4: the backward step drops exactly what
  // the life migration added.
  EXPECT_EQ(TableInfo("Inventory").size(), 17u);
  EXPECT_EQ(TableInfo("Updates").size(), 9u);
  EXPECT_EQ(Strings("SELECT count(*) FROM sqlite_master WHERE name = 'UpdatesInventoryId'"),
            std::vector<std::string>{"0"});
  ASSERT_TRUE(Run(false).ok());
  EXPECT_EQ(Strings("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name"), before);
}

// A row stored before the life columns existed reads its initial values as its current ones.
TEST_F(MigrateTest, LifeColumnsKeepTheRowsStoredBefore) {
  ASSERT_TRUE(Run().ok());
  // One step back gives the Inventory table without the current columns, as it was when older rows
  // were stored.
  ASSERT_TRUE(Run(false).ok());
  Exec("INSERT INTO \"Inventory\" (Name, Vcenter, VmId, InitialVcpus) VALUES ('web01', 'vc', 'vm-1', 2)");
  ASSERT_TRUE(Run().ok());
  // The row inserted above is the first in a new file, so its key is 1.
  auto row = db_->Queries().GetInventory(Context::Background(), 1);
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->CurrentName, "web01");
  EXPECT_EQ((*row)->CurrentVcpus, (queries::NullableInt64{2, true}));
  // InitialRam was never given, and the missing value must be carried over as missing, not turned
  // into 0.
  EXPECT_FALSE((*row)->CurrentRam.Valid);
}

TEST_F(MigrateTest, EventsClassBackwardsRestoresTheEventsBefore) {
  ASSERT_TRUE(Run().ok());
  ASSERT_TRUE(Run(false).ok());  // the life columns
  ASSERT_TRUE(Run(false).ok());  // the events class
  // Unlike the life test, this one compares indexes as well as tables, so an index left behind by
  // the backward step would show.
  const auto before = Strings("SELECT sql FROM sqlite_master ORDER BY name");
  const auto columns = TableInfo("Events");
  ASSERT_TRUE(Run().ok());
  ASSERT_TRUE(Run(false).ok());  // the life columns
  // Undoes the events class; the line checked next belongs to this run alone.
  ASSERT_TRUE(Run(false).ok());
  EXPECT_EQ(lines_, std::vector<std::string>{"OK   20261220130100_events_class.sql"});
  EXPECT_EQ(Strings("SELECT sql FROM sqlite_master ORDER BY name"), before);
  // 20 columns less the six of the events class.
  EXPECT_EQ(TableInfo("Events").size(), 14u);
  EXPECT_EQ(TableInfo("Events"), columns);
}

TEST_F(MigrateTest, UnprocessedEventsIndexBackwardsDropsOnlyTheIndex) {
  ASSERT_TRUE(Run().ok());
  ASSERT_TRUE(Run(false).ok());  // the life columns
  ASSERT_TRUE(Run(false).ok());  // the events class
  // Two steps back put the unprocessed-events index on top, so the next step undoes that migration
  // and nothing else.
  const auto tables = Strings("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(Run(false).ok());
  EXPECT_EQ(lines_, std::vector<std::string>{"OK   20261220130000_events_unprocessed.sql"});
  // The index by vCenter and event key and the one on updates are already gone, each with its own
  // migration. Names the engine gives its own indexes are filtered out.
  EXPECT_EQ(Strings("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' "
                    "ORDER BY name"),
            (std::vector<std::string>{"EventsSourceCloudId", "InventoryVcenterVmId"}));
  EXPECT_EQ(Strings("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name"), tables);
}

TEST_F(MigrateTest, InventoryIndexBackwardsDropsOnlyTheIndex) {
  ASSERT_TRUE(Run().ok());
  ASSERT_TRUE(Run(false).ok());  // the life columns
  ASSERT_TRUE(Run(false).ok());  // the events class
  ASSERT_TRUE(Run(false).ok());  // the unprocessed-events index
  // With three later migrations undone, the next step removes the inventory index. The table
  // statements must be the same before and after it.
  const auto tables = Strings("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(Run(false).ok());
  EXPECT_EQ(lines_, std::vector<std::string>{"OK   20261220120100_inventory_vcenter_vm.sql"});
  EXPECT_EQ(Strings("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%'"),
            std::vector<std::string>{"EventsSourceCloudId"});
  EXPECT_EQ(Strings("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name"), tables);
}

TEST_F(MigrateTest, FourthMigrationBackwardsRestoresTheOldEvents) {
  ASSERT_TRUE(Run().ok());
  ASSERT_TRUE(Run(false).ok());  // the life columns
  ASSERT_TRUE(Run(false).ok());  // the events class
  ASSERT_TRUE(Run(false).ok());  // the unprocessed-events index
  ASSERT_TRUE(Run(false).ok());  // the inventory index
  ASSERT_TRUE(Run(false).ok());
  EXPECT_EQ(lines_, std::vector<std::string>{"OK   20261220120000_events_source_cloud_id.sql"});
  // Indexes with a stored statement are those the migrations created; the engine's own have none.
  // The fifth step removes the last of them.
  EXPECT_EQ(Strings("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            std::vector<std::string>{"0"});
  ASSERT_TRUE(Run(false).ok());
  EXPECT_EQ(lines_, std::vector<std::string>{"OK   20240913043145_extend_events.sql"});
  // The sixth step undoes the renames as well as the added columns, so the names Datacenter and
  // ComputeResource are back.
  EXPECT_EQ(TableInfo("Events"), kEventsV3);
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0", "20240912012927", "20240912231739", "20240913021038"}));
  // Going up again starts after the last recorded version and runs the six files that were undone,
  // not the three still in place.
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(lines_, (std::vector<std::string>{"OK   20240913043145_extend_events.sql",
                                              "OK   20261220120000_events_source_cloud_id.sql",
                                              "OK   20261220120100_inventory_vcenter_vm.sql",
                                              "OK   20261220130000_events_unprocessed.sql",
                                              "OK   20261220130100_events_class.sql",
                                              "OK   20261220130200_inventory_life.sql",
                                              "schema: successfully migrated database to version: 20261220130200"}));
}

// A database of the four first migrations moves forward, keeping an event that was stored twice.
TEST_F(MigrateTest, IndexMigrationKeepsEventsStoredTwice) {
  ASSERT_TRUE(Run().ok());
  ASSERT_TRUE(Run(false).ok());  // the life columns
  ASSERT_TRUE(Run(false).ok());  // the events class
  ASSERT_TRUE(Run(false).ok());  // the unprocessed-events index
  ASSERT_TRUE(Run(false).ok());  // the inventory index
  ASSERT_TRUE(Run(false).ok());  // the events index
  // Two rows alike in source and id, giving only the columns that must not be null and have no
  // default.
  Exec("INSERT INTO \"Events\" (CloudId, Source, ChainId) VALUES ('a', 's', '1'), ('a', 's', '1')");
  Open();
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(lines_, (std::vector<std::string>{"OK   20261220120000_events_source_cloud_id.sql",
                                              "OK   20261220120100_inventory_vcenter_vm.sql",
                                              "OK   20261220130000_events_unprocessed.sql",
                                              "OK   20261220130100_events_class.sql",
                                              "OK   20261220130200_inventory_life.sql",
                                              "schema: successfully migrated database to version: 20261220130200"}));
  // Both rows survive, so the migration neither merges duplicates nor fails on them.
  EXPECT_EQ(Strings("SELECT count(*) FROM \"Events\" WHERE Source = 's' AND CloudId = 'a'"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(Strings("SELECT count(*) FROM sqlite_master WHERE name = 'EventsSourceCloudId'"),
            std::vector<std::string>{"1"});
}

TEST_F(MigrateTest, EveryMigrationBackwardsLeavesOnlyTheVersionTable) {
  ASSERT_TRUE(Run().ok());
  // One step for each of the nine migrations. A new migration needs a higher bound here, or its
  // own tables and those of the first files would remain.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(Run(false).ok()) << i;
  EXPECT_EQ(Tables(), std::vector<std::string>{"schema_version"});
  // The starting row for version 0 is still there but has no file to undo, so a tenth step is
  // refused with an error.
  EXPECT_EQ(Run(false).message(), "no migration to roll back: current version is 0");
}

}  // namespace
}  // namespace vmledger::db
