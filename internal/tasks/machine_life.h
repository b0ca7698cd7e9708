#pragma once
// The steps of a machine's life after its creation, one per kind of event: each is a pure
// function from the machine's latest known state (its inventory row, if it has one), what vCenter
// reports of it now (nothing when vCenter no longer has it) and the event, to the writes to make.
// vCenter's answer decides; the event only says what to read again, and its own figures serve
// only when vCenter has forgotten the machine. Every step's writes mark the event processed.

#include <cstdint>
#include <optional>
#include <string>

#include "db/queries/models.h"
#include "internal/tasks/inventory.h"

namespace vmledger::tasks {

enum class LifeKind { kChange, kMove, kRename, kRemoval };

// What a step needs of a stored event.
struct LifeEvent {
  LifeKind kind = LifeKind::kChange;
  std::string vcenter;  // the machine's vCenter, as its inventory row names it
  std::string vm_id;
  std::int64_t time = 0;  // the event time; the check's time when the event gave none
  db::queries::NullableString key;
  db::queries::NullableString cloud_id;
  db::queries::NullableString datacenter;  // the event's datacenter name
  db::queries::NullableString new_name;    // a rename's new name
  db::queries::NullableInt64 new_vcpus;    // a change's non-zero ConfigSpec.NumCPUs
  db::queries::NullableInt64 new_ram;      // a change's non-zero ConfigSpec.MemoryMB
};

// The machine as vCenter reports it now. Empty texts are what vCenter did not give.
struct VcenterView {
  std::string name;
  std::optional<VmSizing> sizing;  // absent when vCenter gave no configuration
  std::string resource_pool;
  std::string cluster;
  std::string folder;
  std::string datacenter;
  std::optional<std::int64_t> create_date;  // config.createDate, Unix seconds
};

// What a step's writes amount to, for its log line and its counts.
enum class LifeOutcome {
  kUpdated,         // an Updates row and the new current values
  kUnchanged,       // nothing differs from the latest known state
  kAdopted,         // a row for a machine that had none, built from vCenter
  kRemoved,         // DeletionTime set and an Updates row "remove"
  kStillPresent,    // a removal of a machine vCenter still has: nothing changes
  kAlreadyRemoved,  // an event of a machine retired before: nothing changes
  kUnknown,         // neither the ledger nor vCenter has the machine: nothing to record
};

struct LifeWrites {
  LifeOutcome outcome = LifeOutcome::kUnchanged;
  std::optional<db::queries::CreateInventoryParams> adopt;  // a new row, for kAdopted
  std::optional<db::queries::CreateUpdateParams> update;    // InventoryId is filled in when written
  std::optional<db::queries::InventoryCurrent> current;     // the row's new current values
  std::optional<std::int64_t> retire;                       // the row's DeletionTime
  std::string changes;  // "vcpus 2 -> 4, ram 4096 -> 8192": what the update changed
  bool operator==(const LifeWrites&) const = default;
};

// Writes of `outcome` and nothing else.
inline LifeWrites WritesOf(LifeOutcome outcome) {
  LifeWrites writes;
  writes.outcome = outcome;
  return writes;
}

using KnownMachine = std::optional<db::queries::Inventory>;
using ReportedMachine = std::optional<VcenterView>;

// The steps of change, move and rename take the row of a machine the ledger has and has not
// retired; LifeStep adopts an unknown machine and passes over a retired one before them.
// change: the sizing and pool vCenter reports (the event's figures when vCenter has forgotten
// the machine); an Updates row "reconfigure" when they differ from the known ones.
LifeWrites ChangeStep(const db::queries::Inventory& known, const ReportedMachine& now, const LifeEvent& event);
// move: the pool, cluster and folder vCenter reports; an Updates row "relocate" when they differ.
LifeWrites MoveStep(const db::queries::Inventory& known, const ReportedMachine& now, const LifeEvent& event);
// rename: the name vCenter reports (the event's when vCenter has forgotten the machine); an
// Updates row "rename" when it differs.
LifeWrites RenameStep(const db::queries::Inventory& known, const ReportedMachine& now, const LifeEvent& event);
// removal: only a machine vCenter no longer has is retired, at the event's time.
LifeWrites RemovalStep(const KnownMachine& known, const ReportedMachine& now, const LifeEvent& event);

// The step of `event.kind`.
LifeWrites LifeStep(const KnownMachine& known, const ReportedMachine& now, const LifeEvent& event);

// The row of a machine that vCenter has and the ledger does not (created before the service ran):
// built from vCenter, CreationTime its configuration's creation date, no EventKey or EventId.
db::queries::CreateInventoryParams AdoptedRecord(const VcenterView& now, const LifeEvent& event);

// The known machine's current values, as a step starts from them.
db::queries::InventoryCurrent CurrentOf(const db::queries::Inventory& known);

}  // namespace vmledger::tasks
