/*
 * Exercises the decision made for one later event of a machine, without a database or a vCenter.
 * LifeStep takes the ledger's row, vCenter's present view and the event, and returns the writes to
 * make: adopt, update, retire or none. The fixtures Known and Reported describe the same machine
 * with equal values, so a case differs only by what its lambda edits. Expected results are built
 * from matching fixtures, and RunCases compares each part of the returned writes.
 */
#include "internal/tasks/machine_life.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmledger::tasks {
namespace {

using db::queries::CreateInventoryParams;
using db::queries::CreateUpdateParams;
using db::queries::Inventory;
using db::queries::InventoryCurrent;
using db::queries::NullableFloat64;
using db::queries::NullableInt64;
using db::queries::NullableString;

// These three wrap a value as present (Valid is true); an absent value is written as {} instead.
NullableString S(std::string s) { return {std::move(s), true}; }
NullableInt64 I(std::int64_t v) { return {v, true}; }
NullableFloat64 F(double v) { return {v, true}; }

// Both the update rows and the retirement must carry this time, which is the event's and not the
// moment of the check.
constexpr std::int64_t kEventTime = 1726221600;

// web01 as the ledger knows it: 2 vCPUs, 4096 MB, 40 GiB in pool "Resources" of DC0_C0, "/vm".
Inventory Known() {
  // Only the Current fields are filled and the Initial ones stay absent, so a text such as "vcpus
  // 2 -> 4" can take its old value only from the current state.
  Inventory row;
  row.Iid = 7;
  row.Name = "web01";
  row.Vcenter = "https://vc.example/sdk";
  row.VmId = S("vm-42");
  row.CurrentName = "web01";
  row.CurrentVcpus = I(2);
  row.CurrentRam = I(4096);
  row.CurrentProvisionedDisk = F(40);
  row.CurrentResourcePool = S("Resources");
  row.CurrentCluster = S("DC0_C0");
  row.CurrentFolder = S("/vm");
  return row;
}

Inventory Retired() {
  Inventory row = Known();
  // A present deletion time is what marks the row as retired; here it lies 60 seconds before the
  // event.
  row.DeletionTime = I(kEventTime - 60);
  return row;
}

// Goes through CurrentOf, so expected states start from the row's own current values and a case
// edits just the fields that should move.
InventoryCurrent KnownCurrent() { return CurrentOf(Known()); }

// vCenter's view of the same machine, unchanged.
VcenterView Reported() {
  // Keep these values equal to those in Known, or the cases that expect no change would find a
  // difference. The create date differs from the event time, so an adopted record shows which of
  // the two it took.
  return VcenterView{.name = "web01",
                     .sizing = VmSizing{.vcpus = 2, .ram_mb = 4096, .disk_gib = 40},
                     .resource_pool = "Resources",
                     .cluster = "DC0_C0",
                     .folder = "/vm",
                     .datacenter = "DC0",
                     .create_date = 1700000000};
}

// The change runs on a fresh copy, so one case cannot affect another.
template <typename Change>
VcenterView ReportedWith(Change change) {
  VcenterView view = Reported();
  change(view);
  return view;
}

LifeEvent Event(LifeKind kind) {
  // The new_ fields stay absent, so a case that sets none proves its result came from vCenter or
  // the ledger. The key and the cloud id are set so that tests can see whether they are passed on.
  return LifeEvent{.kind = kind,
                   .vcenter = "https://vc.example/sdk",
                   .vm_id = "vm-42",
                   .time = kEventTime,
                   .key = S("4242"),
                   .cloud_id = S("ce-1"),
                   .datacenter = S("DC0"),
                   .new_name = {},
                   .new_vcpus = {},
                   .new_ram = {}};
}

template <typename Change>
LifeEvent EventWith(LifeKind kind, Change change) {
  LifeEvent event = Event(kind);
  change(event);
  return event;
}

// Holds what each kind of update shares: the event's time, key and id. The New fields stay absent
// until a case fills those its kind should write.
CreateUpdateParams Update(std::string type) {
  CreateUpdateParams update;
  update.UpdateTime = I(kEventTime);
  update.UpdateType = std::move(type);
  update.EventKey = S("4242");
  update.EventId = S("ce-1");
  return update;
}

template <typename Change>
CreateUpdateParams UpdateWith(std::string type, Change change) {
  CreateUpdateParams update = Update(std::move(type));
  change(update);
  return update;
}

// The expected current state after an update: the known one with only the changed fields replaced.
template <typename Change>
InventoryCurrent CurrentWith(Change change) {
  InventoryCurrent current = KnownCurrent();
  change(current);
  return current;
}

CreateInventoryParams Adopted() {
  // EventKey and EventId stay absent because the event that led to the adoption did not create the
  // machine. CreationTime is vCenter's create date, not the event's time.
  CreateInventoryParams record;
  record.Name = "web01";
  record.Vcenter = "https://vc.example/sdk";
  record.VmId = S("vm-42");
  record.CreationTime = I(1700000000);
  record.ResourcePool = S("Resources");
  record.Datacenter = S("DC0");
  record.Cluster = S("DC0_C0");
  record.Folder = S("/vm");
  record.ProvisionedDisk = F(40);
  record.InitialVcpus = I(2);
  record.InitialRam = I(4096);
  return record;
}

// Builds the result for an outcome that writes nothing, so any unexpected write shows up in the
// comparison.
LifeWrites Outcome(LifeOutcome outcome) { return WritesOf(outcome); }
LifeWrites Adoption() {
  LifeWrites writes = WritesOf(LifeOutcome::kAdopted);
  writes.adopt = Adopted();
  return writes;
}
LifeWrites Updated(CreateUpdateParams update, InventoryCurrent current, std::string changes) {
  LifeWrites writes = WritesOf(LifeOutcome::kUpdated);
  // An update has three parts that must agree: the history row, the new current state and the
  // readable text of the differences.
  writes.update = std::move(update);
  writes.current = std::move(current);
  writes.changes = std::move(changes);
  return writes;
}
LifeWrites Removed() {
  LifeWrites writes = WritesOf(LifeOutcome::kRemoved);
  // A removal adds a history row and a retirement time but no new current state, so the last known
  // values stay in the ledger.
  writes.update = Update("remove");
  writes.retire = kEventTime;
  return writes;
}

// An empty known means the ledger has no such machine, and an empty now means vCenter has none.
// The four combinations lead to different outcomes.
struct Case {
  const char* name;
  KnownMachine known;
  ReportedMachine now;
  LifeEvent event;
  LifeWrites want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LifeWrites got = LifeStep(c.known, c.now, c.event);
    // Cast to int so that a mismatch prints as plain numbers.
    EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(c.want.outcome));
    // The parts are compared one by one, so a failure names the write that differs and an outcome
    // without writes is proved to have none.
    EXPECT_EQ(got.adopt, c.want.adopt);
    EXPECT_EQ(got.update, c.want.update);
    EXPECT_EQ(got.current, c.want.current);
    EXPECT_EQ(got.retire, c.want.retire);
    EXPECT_EQ(got.changes, c.want.changes);
  }
}

TEST(ChangeStep, WritesTheNewValuesOnlyWhenVcenterReportsADifference) {
  // The disk stays at 40 here, so the expected text names vCPUs and memory only.
  const auto resized = ReportedWith([](VcenterView& v) { v.sizing = VmSizing{.vcpus = 4, .ram_mb = 8192, .disk_gib = 40}; });
  RunCases({
      {"resized in vCenter", Known(), resized, Event(LifeKind::kChange),
       Updated(UpdateWith("reconfigure",
                                       [](CreateUpdateParams& u) {
                                         // A reconfigure row carries the full set of figures and
                                         // the pool, changed or not: disk 40 is written although
                                         // only vCPUs and memory moved. The text beside it lists
                                         // just the differences.
                                         u.NewVcpus = I(4);
                                         u.NewRam = I(8192);
                                         u.NewProvisionedDisk = F(40);
                                         u.NewResourcePool = S("Resources");
                                       }), CurrentWith([](InventoryCurrent& c) {
                    c.Vcpus = I(4);
                    c.Ram = I(8192);
                  }), "vcpus 2 -> 4, ram 4096 -> 8192")},
      {"a disk grown and the pool changed",
       Known(),
       ReportedWith([](VcenterView& v) {
         v.sizing->disk_gib = 60;
         v.resource_pool = "Gold";
       }),
       Event(LifeKind::kChange),
       Updated(UpdateWith("reconfigure",
                                       [](CreateUpdateParams& u) {
                                         // The vCPUs and memory repeat the known values, while
                                         // disk goes from 40 to 60 and the pool from "Resources"
                                         // to "Gold".
                                         u.NewVcpus = I(2);
                                         u.NewRam = I(4096);
                                         u.NewProvisionedDisk = F(60);
                                         u.NewResourcePool = S("Gold");
                                       }), CurrentWith([](InventoryCurrent& c) {
                    c.ProvisionedDisk = F(60);
                    c.ResourcePool = S("Gold");
                  }), "disk 40 -> 60, pool \"Resources\" -> \"Gold\"")},
      {"nothing differs: no row", Known(), Reported(), Event(LifeKind::kChange), Outcome(LifeOutcome::kUnchanged)},
      // vCenter decides: the event claims 16 vCPUs, vCenter reports what the machine has.
      {"the event's figures give way to vCenter's", Known(), Reported(),
       EventWith(LifeKind::kChange, [](LifeEvent& e) { e.new_vcpus = I(16); }), Outcome(LifeOutcome::kUnchanged)},
      {"a figure vCenter leaves at 0 keeps the known one", Known(),
       ReportedWith([](VcenterView& v) { v.sizing->vcpus = 0; }), Event(LifeKind::kChange),
       Outcome(LifeOutcome::kUnchanged)},
      {"vCenter has forgotten it: the event's non-zero figures", Known(), std::nullopt,
       EventWith(LifeKind::kChange, [](LifeEvent& e) { e.new_ram = I(8192); }),
       Updated(UpdateWith("reconfigure",
                                       [](CreateUpdateParams& u) {
                                         // With no view from vCenter, each figure comes from the
                                         // event if it has one and from the ledger otherwise:
                                         // memory is the event's 8192, while vCPUs stay at 2 and
                                         // disk at 40.
                                         u.NewVcpus = I(2);
                                         u.NewRam = I(8192);
                                         u.NewProvisionedDisk = F(40);
                                         u.NewResourcePool = S("Resources");
                                       }), CurrentWith([](InventoryCurrent& c) { c.Ram = I(8192); }), "ram 4096 -> 8192")},
      {"vCenter has forgotten it and the event carried nothing", Known(), std::nullopt, Event(LifeKind::kChange),
       Outcome(LifeOutcome::kUnchanged)},
      {"a machine the ledger does not know is adopted", std::nullopt, Reported(), Event(LifeKind::kChange),
       Adoption()},
      {"known to neither", std::nullopt, std::nullopt, Event(LifeKind::kChange), Outcome(LifeOutcome::kUnknown)},
      {"a retired machine stays as it was", Retired(), resized, Event(LifeKind::kChange),
       Outcome(LifeOutcome::kAlreadyRemoved)},
  });
}

TEST(MoveStep, ReadsWhereTheMachineIsFromVcenter) {
  RunCases({
      {"into another pool, cluster and folder",
       Known(),
       ReportedWith([](VcenterView& v) {
         v.resource_pool = "Gold";
         v.cluster = "DC0_C1";
         v.folder = "/vm/prod";
       }),
       Event(LifeKind::kMove),
       Updated(UpdateWith("relocate",
                                       [](CreateUpdateParams& u) {
                                         // A relocate row names pool, cluster and folder, and
                                         // leaves the figures absent.
                                         u.NewResourcePool = S("Gold");
                                         u.NewCluster = S("DC0_C1");
                                         u.NewFolder = S("/vm/prod");
                                       }), CurrentWith([](InventoryCurrent& c) {
                    c.ResourcePool = S("Gold");
                    c.Cluster = S("DC0_C1");
                    c.Folder = S("/vm/prod");
                  }), "pool \"Resources\" -> \"Gold\", cluster \"DC0_C0\" -> \"DC0_C1\", folder \"/vm\" -> "
                             "\"/vm/prod\"")},
      {"a host move inside the same pool writes nothing", Known(), Reported(), Event(LifeKind::kMove),
       Outcome(LifeOutcome::kUnchanged)},
      {"a cluster or folder vCenter could not place keeps the known one", Known(),
       ReportedWith([](VcenterView& v) {
         // An empty place means unknown, not a move to nowhere; taking it literally would erase
         // the known cluster and folder.
         v.cluster.clear();
         v.folder.clear();
       }),
       Event(LifeKind::kMove), Outcome(LifeOutcome::kUnchanged)},
      {"vCenter has forgotten it: nothing to read", Known(), std::nullopt, Event(LifeKind::kMove),
       Outcome(LifeOutcome::kUnchanged)},
      {"a machine the ledger does not know is adopted", std::nullopt, Reported(), Event(LifeKind::kMove),
       Adoption()},
  });
}

TEST(RenameStep, TakesTheNameVcenterReports) {
  // Builds the expected writes for a rename from "web01". The inner lambdas may hold the name by
  // reference because UpdateWith and CurrentWith run them before they return.
  const auto renamed = [](std::string name) {
    return Updated(UpdateWith("rename", [&](CreateUpdateParams& u) { u.NewName = S(name); }),
                   CurrentWith([&](InventoryCurrent& c) { c.Name = name; }), "name \"web01\" -> \"" + name + "\"");
  };
  RunCases({
      {"vCenter's name wins over the event's", Known(), ReportedWith([](VcenterView& v) { v.name = "web01-new"; }),
       EventWith(LifeKind::kRename, [](LifeEvent& e) { e.new_name = S("web01-typo"); }), renamed("web01-new")},
      {"vCenter has forgotten it: the event's new name", Known(), std::nullopt,
       EventWith(LifeKind::kRename, [](LifeEvent& e) { e.new_name = S("web01-old"); }), renamed("web01-old")},
      {"renamed back already: nothing differs", Known(), Reported(),
       EventWith(LifeKind::kRename, [](LifeEvent& e) { e.new_name = S("web02"); }), Outcome(LifeOutcome::kUnchanged)},
      {"no name from either side", Known(), std::nullopt, Event(LifeKind::kRename), Outcome(LifeOutcome::kUnchanged)},
      {"a machine the ledger does not know is adopted under vCenter's name", std::nullopt, Reported(),
       EventWith(LifeKind::kRename, [](LifeEvent& e) { e.new_name = S("other"); }), Adoption()},
  });
}

// vCenter's view is decisive. While it still reports the machine, a removal changes nothing, and
// it does not adopt an unknown machine either, unlike the other kinds of event.
TEST(RemovalStep, RetiresOnlyAMachineVcenterNoLongerHas) {
  RunCases({
      {"gone from vCenter: retired at the event's time", Known(), std::nullopt, Event(LifeKind::kRemoval),
       Removed()},
      {"a forged removal of a running machine", Known(), Reported(), Event(LifeKind::kRemoval),
       Outcome(LifeOutcome::kStillPresent)},
      {"a forged removal of a machine the ledger does not know", std::nullopt, Reported(), Event(LifeKind::kRemoval),
       Outcome(LifeOutcome::kStillPresent)},
      {"known to neither", std::nullopt, std::nullopt, Event(LifeKind::kRemoval), Outcome(LifeOutcome::kUnknown)},
      {"retired before", Retired(), std::nullopt, Event(LifeKind::kRemoval), Outcome(LifeOutcome::kAlreadyRemoved)},
  });
}

TEST(AdoptedRecord, ComesFromVcenterWithoutTheEventsIdentity) {
  const struct {
    const char* name;
    VcenterView now;
    CreateInventoryParams want;
  } cases[] = {
      {"every value vCenter gives", Reported(), Adopted()},
      {"no configuration: no creation date, no figures",
       ReportedWith([](VcenterView& v) {
         // Without a configuration there is neither sizing nor a create date. The record must
         // leave those fields absent rather than fall back to zeros or to the event's time.
         v.sizing.reset();
         v.create_date.reset();
       }),
       [] {
         // The lambda is called on the spot, so the table can hold an edited copy of the full
         // record.
         CreateInventoryParams r = Adopted();
         r.CreationTime = {};
         r.ProvisionedDisk = {};
         r.InitialVcpus = {};
         r.InitialRam = {};
         return r;
       }()},
      {"no datacenter from vCenter: the event's; no pool: none",
       ReportedWith([](VcenterView& v) {
         // The two blanks are treated differently: the datacenter falls back to the event's "DC0",
         // while the pool has no fallback and must become absent, not a present empty text.
         v.datacenter.clear();
         v.resource_pool.clear();
       }),
       [] {
         CreateInventoryParams r = Adopted();
         r.ResourcePool = {};
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The event still supplies the vCenter address and the machine id, which the view does not
    // contain.
    const CreateInventoryParams got = AdoptedRecord(c.now, Event(LifeKind::kChange));
    EXPECT_EQ(got, c.want);
    // The event used here does carry a key and an id, so these checks prove that they were left
    // out on purpose.
    EXPECT_FALSE(got.EventKey.Valid);
    EXPECT_FALSE(got.EventId.Valid);
  }
}

}  // namespace
}  // namespace vmledger::tasks
