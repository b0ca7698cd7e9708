// The inventory queries and the ledger's event queries on a migrated database file.
#include "db/queries/db.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "tests/support/temp_dir.h"

namespace vmledger::db::queries {
namespace {

using platform::Context;

// Each test gets its own fixture, and with it a new database file, so row ids start at 1. That is
// why the tests can name Iids and Eids as plain numbers in insertion order.
class InventoryQueriesTest : public ::testing::Test {
 protected:
  // The migrations build the tables the queries run on. A failed ASSERT here is fatal, so gtest
  // skips the test body and no test reaches a null db_.
  void SetUp() override {
    auto db = db::New(logger_, dir_ / "db.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    ASSERT_TRUE(db::RunMigrations(*db_).ok());
  }
  Queries& q() { return db_->Queries(); }
  // Reads the first column of the first row as text, for facts the typed queries hide, such as a
  // value's storage type. A failed read is recorded with its SQL and the test goes on.
  std::string Text(const std::string& sql) {
    auto row = db_->DB().QueryRowContext(Context::Background(), sql);
    std::string out;
    EXPECT_TRUE(row.Read(0, out).ok()) << sql;
    row.Close().IgnoreError();
    return out;
  }
  // ASSERT_* needs a function returning void, so a failed insert is recorded with EXPECT and an
  // empty Inventory is returned instead of reading a result that holds an error.
  Inventory Add(std::string name, std::string vcenter, NullableString vm_id, NullableInt64 created = {}) {
    CreateInventoryParams p;
    p.Name = std::move(name);
    p.Vcenter = std::move(vcenter);
    p.VmId = std::move(vm_id);
    p.CreationTime = created;
    auto stored = q().CreateInventory(Context::Background(), p);
    EXPECT_TRUE(stored.ok()) << stored.error().message();
    return stored.ok() ? *stored : Inventory{};
  }
  // Keeps the rows' order, so comparing its result checks the sorting as well as the selection.
  static std::vector<std::int64_t> Iids(const std::vector<Inventory>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.Iid);
    return out;
  }

  // Members are destroyed in reverse order: db_ goes first, while the logger and the directory it
  // was opened with still exist. Keep db_ declared last.
  testing::TempDir dir_;
  // The sink drops every line and the clock returns a fixed time, so logging has no effect on the
  // tests.
  log::Logger logger_{log::Level::kError, log::Logger::Format::kText, [](std::string_view) {}, [] { return log::Time{}; }};
  std::unique_ptr<Database> db_;
};

TEST_F(InventoryQueriesTest, CreateStoresEveryFieldWithItsTypeAndReturnsTheRow) {
  // VmType holds the text "x" but is marked invalid, and SrmPlaceholder is an invalid 0. Both must
  // be stored as NULL, which shows that the flag decides and not the value.
  const CreateInventoryParams p{.Name = "web01", .Vcenter = "https://vc/sdk", .VmId = {"vm-1", true},
                                .EventKey = {"4242", true}, .EventId = {"ce-1", true}, .CreationTime = {100, true},
                                .ResourcePool = {"Resources", true}, .VmType = {"x", false},
                                .Datacenter = {"DC0", true}, .Cluster = {"C0", true}, .Folder = {"/vm", true},
                                .ProvisionedDisk = {2, true}, .InitialVcpus = {4, true}, .InitialRam = {8192, true},
                                .SrmPlaceholder = {0, false}};
  auto stored = q().CreateInventory(Context::Background(), p);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  // The invalid "x" comes back as an empty, invalid value: the text beside a false flag is lost.
  const Inventory want{.Iid = 1, .Name = "web01", .Vcenter = "https://vc/sdk", .VmId = {"vm-1", true},
                       .EventKey = {"4242", true}, .EventId = {"ce-1", true}, .CreationTime = {100, true},
                       .DeletionTime = {}, .ResourcePool = {"Resources", true}, .VmType = {},
                       .Datacenter = {"DC0", true}, .Cluster = {"C0", true}, .Folder = {"/vm", true},
                       .ProvisionedDisk = {2, true}, .InitialVcpus = {4, true}, .InitialRam = {8192, true},
                       .SrmPlaceholder = {},
                       // Nothing has happened to the machine yet: its current values are the initial ones.
                       .CurrentName = "web01", .CurrentVcpus = {4, true}, .CurrentRam = {8192, true},
                       .CurrentProvisionedDisk = {2, true}, .CurrentResourcePool = {"Resources", true},
                       .CurrentCluster = {"C0", true}, .CurrentFolder = {"/vm", true}};
  EXPECT_EQ(*stored, want);
  // Comparing structs cannot show how SQLite stored a number. The disk size 2 is a whole number
  // yet must be kept as real, the RAM as integer, and the invalid VmType and unset DeletionTime as
  // null.
  EXPECT_EQ(Text("SELECT typeof(ProvisionedDisk) || typeof(InitialRam) || typeof(VmType) || typeof(DeletionTime) "
                 "FROM \"Inventory\""),
            "realintegernullnull");
  auto got = q().GetInventory(Context::Background(), 1);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, want);
  // An Iid without a row is a successful call with an empty optional, not an error.
  auto none = q().GetInventory(Context::Background(), 2);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(InventoryQueriesTest, FindMatchesTheVcenterAndTheMachineIdNullIncluded) {
  Add("a", "vc1", {"vm-1", true});
  Add("b", "vc2", {"vm-1", true});
  Add("c", "vc1", {});
  Add("d", "vc1", {"vm-1", true});  // a later duplicate: the first row is the one found
  // A null machine id finds the row stored with null (Iid 3), which a plain SQL "=" would never
  // do. An empty but valid id is not null and finds nothing, and "VC1" shows that case counts.
  const struct {
    const char* vcenter;
    NullableString vm_id;
    std::int64_t iid;  // 0: none
  } cases[] = {{"vc1", {"vm-1", true}, 1}, {"vc2", {"vm-1", true}, 2}, {"vc1", {}, 3},
               {"vc2", {}, 0},             {"vc1", {"vm-2", true}, 0}, {"VC1", {"vm-1", true}, 0},
               {"vc1", {"", true}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vcenter) + " " + c.vm_id.String);
    auto found = q().FindInventoryByVcenterVmId(Context::Background(), c.vcenter, c.vm_id);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->has_value() ? (*found)->Iid : 0, c.iid);
  }
  // The index serves the look-up.
  auto plan = db_->DB().QueryContext(Context::Background(),
                                     "EXPLAIN QUERY PLAN SELECT * FROM \"Inventory\" WHERE \"Vcenter\" = 'vc1' "
                                     "AND \"VmId\" IS 'vm-1'");
  ASSERT_TRUE(plan.ok());
  std::string details;
  while (plan->Next()) {
    std::string detail;
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail; the columns before it are numbers.
    ASSERT_TRUE(plan->Read(3, detail).ok());
    details += detail + "\n";
  }
  EXPECT_NE(details.find("USING INDEX InventoryVcenterVmId"), std::string::npos) << details;
}

TEST_F(InventoryQueriesTest, ListingsPageByIidAndTheNewestComeFirst) {
  Add("a", "vc", {}, {200, true});
  Add("b", "vc", {}, {});
  Add("c", "vc", {}, {300, true});
  Add("d", "vc", {}, {200, true});
  // The first number is an exclusive lower bound on Iid and the second a limit: after 1, at most 2
  // rows, gives 2 and 3. The last Iid of one page is therefore the start value for the next.
  auto page = q().ListInventory(Context::Background(), 1, 2);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(Iids(*page), (std::vector<std::int64_t>{2, 3}));
  auto newest = q().ListNewestInventory(Context::Background(), 10);
  ASSERT_TRUE(newest.ok());
  // By creation time, the later-recorded first among equals, machines without a time last.
  EXPECT_EQ(Iids(*newest), (std::vector<std::int64_t>{3, 4, 1, 2}));
  // The limit applies after the sorting: one row means the newest, Iid 3, not the first stored.
  auto cut = q().ListNewestInventory(Context::Background(), 1);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(Iids(*cut), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(*q().CountInventory(Context::Background()), 4);
}

// Each field of the page's filter must occur in its value, letters in either case; the name and
// the cluster are those of now.
TEST_F(InventoryQueriesTest, TheFilterTakesMachinesWhoseValuesHoldEachFieldGiven) {
  // The ASSERT returns from the lambda only, so after a failed insert the test still runs on with
  // fewer rows.
  auto add = [&](std::string name, std::string vcenter, std::string datacenter, std::string cluster) {
    CreateInventoryParams p;
    p.Name = std::move(name);
    p.Vcenter = std::move(vcenter);
    p.Datacenter = {std::move(datacenter), true};
    p.Cluster = {std::move(cluster), true};
    ASSERT_TRUE(q().CreateInventory(Context::Background(), p).ok());
  };
  add("web01", "https://vc-a.example.com/sdk", "DC-East", "Gold");     // 1
  add("web02", "https://vc-b.example.com/sdk", "DC-West", "Silver");   // 2
  add("db01", "https://vc-a.example.com/sdk", "DC-West", "Gold");      // 3
  add("100%_db", "https://vc-b.example.com/sdk", "DC-East", "Bronze"); // 4
  // Gives machine 3 current values that differ from its initial db01 and Gold. Without this step
  // the cases below could not tell which of the two columns the filter reads.
  ASSERT_TRUE(db_->DB()
                  .ExecContext(Context::Background(),
                               "UPDATE \"Inventory\" SET \"CurrentName\" = 'app01', \"CurrentCluster\" = 'Platinum' "
                               "WHERE \"Iid\" = 3")
                  .ok());
  // Takes the fields in the order vCenter, datacenter, cluster, name. An empty text leaves that
  // field out of the filter.
  const auto Filter = [](std::string vcenter, std::string datacenter, std::string cluster, std::string name) {
    return InventoryFilter{.vcenter = std::move(vcenter), .datacenter = std::move(datacenter),
                           .cluster = std::move(cluster), .name = std::move(name)};
  };
  struct Case {
    const char* what;
    InventoryFilter filter;
    std::vector<std::int64_t> iids;  // newest first: all have no creation time, so by Iid down
  };
  // As LIKE wildcards, "%_" would match every non-empty name; taken literally it occurs only in
  // "100%_db". Given fields must all match: "vc-b" alone fits machines 2 and 4, and "east" then
  // leaves only 4.
  const Case cases[] = {
      {"none", Filter("", "", "", ""), {4, 3, 2, 1}},
      {"vCenter, any case", Filter("VC-A", "", "", ""), {3, 1}},
      {"datacenter", Filter("", "west", "", ""), {3, 2}},
      {"cluster now, not the initial one", Filter("", "", "gold", ""), {1}},
      {"cluster now", Filter("", "", "platinum", ""), {3}},
      {"name now", Filter("", "", "", "app"), {3}},
      {"the initial name is not matched", Filter("", "", "", "db01"), {}},
      {"% and _ are plain letters", Filter("", "", "", "%_"), {4}},
      {"every field given", Filter("vc-b", "east", "", "db"), {4}},
      {"nothing matches", Filter("vc-c", "", "", ""), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rows = q().ListNewestInventory(Context::Background(), 10, c.filter);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(Iids(*rows), c.iids);
    // The count must agree with the listing for the same filter. The limit of 10 is above the four
    // stored rows, so the listing is never cut short and the sizes can be compared.
    auto count = q().CountInventoryMatching(Context::Background(), c.filter);
    ASSERT_TRUE(count.ok()) << count.error().message();
    EXPECT_EQ(*count, static_cast<std::int64_t>(c.iids.size()));
  }
}

TEST_F(InventoryQueriesTest, EventsMarkedListedAndCounted) {
  CreateEventParams p;
  p.CloudId = "c";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q().CreateEvent(Context::Background(), p).ok());
  // The call returns an error value that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(q().MarkEventProcessed(Context::Background(), 2));
  ASSERT_FALSE(q().MarkEventProcessed(Context::Background(), 2));  // again: still one mark
  // Marking an Eid that has no row is reported as an error, so a wrong id does not pass unnoticed.
  EXPECT_EQ(q().MarkEventProcessed(Context::Background(), 9).message(), "event 9 is not stored");
  EXPECT_EQ(*q().CountUnprocessedEvents(Context::Background()), 3);

  // Lists Eids above `after`, at most `limit` of them. nullopt for `processed` takes both states,
  // while 0 or 1 keeps only the events with that mark.
  auto eids = [&](std::int64_t after, std::int64_t limit, std::optional<std::int64_t> processed) {
    auto rows = q().ListEvents(Context::Background(), after, limit, processed);
    EXPECT_TRUE(rows.ok());
    std::vector<std::int64_t> out;
    for (const auto& e : *rows) out.push_back(e.Eid);
    return out;
  };
  EXPECT_EQ(eids(0, 10, std::nullopt), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(eids(1, 2, std::nullopt), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(eids(0, 10, 1), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(eids(0, 10, 0), (std::vector<std::int64_t>{1, 3, 4}));
  // Both conditions hold together: events 1, 3 and 4 are unmarked, but only 4 lies after 3.
  EXPECT_EQ(eids(3, 10, 0), (std::vector<std::int64_t>{4}));
}

}  // namespace
}  // namespace vmledger::db::queries
