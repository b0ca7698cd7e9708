// The statements of a machine's life after its creation: its "Updates" rows, the current values
// they leave on its "Inventory" row, its retirement, and the counts by state.
#include <array>
#include <string>
#include <string_view>

#include "db/queries/columns_internal.h"
#include "db/queries/db.h"

namespace vmledger::db::queries {
namespace {

namespace sqlite = platform::sqlite;
using internal::Arg;
using internal::ColumnReader;

// One list for the insert's RETURNING and for the listing, because ReadUpdate decodes both by
// position.
#define VMLEDGER_UPDATES_COLUMNS                                                                    \
  "Uid, InventoryId, UpdateTime, UpdateType, NewVcpus, NewRam, NewResourcePool, EventKey, EventId,\n" \
  "    NewName, NewProvisionedDisk, NewCluster, NewFolder"

// Uid is missing from the INSERT list because the table assigns it; RETURNING brings it back as
// the first column.
constexpr std::string_view kCreateUpdate = "-- name: CreateUpdate :one\n"
    "INSERT INTO \"Updates\" (\n"
    "    \"InventoryId\", \"UpdateTime\", \"UpdateType\", \"NewVcpus\", \"NewRam\", \"NewResourcePool\",\n"
    "    \"EventKey\", \"EventId\", \"NewName\", \"NewProvisionedDisk\", \"NewCluster\", \"NewFolder\"\n"
    ") VALUES (\n"
    "    ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?\n"
    ")\n"
    "RETURNING " VMLEDGER_UPDATES_COLUMNS "\n";

// Ordered by Uid, which is the order of insertion rather than of UpdateTime.
constexpr std::string_view kListUpdates = "-- name: ListUpdates :many\n"
    "SELECT " VMLEDGER_UPDATES_COLUMNS "\n"
    "FROM \"Updates\"\n"
    "WHERE \"InventoryId\" = ?\n"
    "ORDER BY \"Uid\" ASC\n";

#undef VMLEDGER_UPDATES_COLUMNS

// A machine's events in the order they happened: by event time, then by vCenter's event key,
// which vCenter hands out in ascending order (compared as numbers when they are numbers).
constexpr std::string_view kListUnprocessedMachineEvents = "-- name: ListUnprocessedMachineEvents :many\n"
    "SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,\n"
    "    ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName,\n"
    "    EventClass, EventKind, NewName, NewVcpus, NewMemoryMB, Vcenter\n"
    "FROM \"Events\"\n"
    "WHERE \"Processed\" = 0\n"
    "ORDER BY \"EventTime\" ASC, CAST(\"EventKey\" AS INTEGER) ASC, \"EventKey\" ASC, \"Eid\" ASC\n";

// All seven values are overwritten on each call, so the caller must also pass those that did not
// change. A column set to NULL reads as the machine's initial value again, through the coalesce of
// the "Inventory" queries.
constexpr std::string_view kSetInventoryCurrent = "-- name: SetInventoryCurrent :exec\n"
    "UPDATE \"Inventory\" SET\n"
    "    \"CurrentName\" = ?, \"CurrentVcpus\" = ?, \"CurrentRam\" = ?, \"CurrentProvisionedDisk\" = ?,\n"
    "    \"CurrentResourcePool\" = ?, \"CurrentCluster\" = ?, \"CurrentFolder\" = ?\n"
    "WHERE \"Iid\" = ?\n";

// Nothing here asks for DeletionTime to be NULL, so retiring a machine again replaces the earlier
// time and succeeds.
constexpr std::string_view kRetireInventory = "-- name: RetireInventory :exec\n"
    "UPDATE \"Inventory\" SET \"DeletionTime\" = ? WHERE \"Iid\" = ?\n";

// count of a column skips NULLs, so the second number is the removed machines. With 5 rows of
// which 2 have a DeletionTime, this gives 3 and 2. Taking both from one statement makes them
// describe the same state of the table.
constexpr std::string_view kCountInventoryByState = "-- name: CountInventoryByState :one\n"
    "SELECT count(*) FILTER (WHERE \"DeletionTime\" IS NULL), count(\"DeletionTime\") FROM \"Inventory\"\n";

template <typename Row>
platform::Error ReadUpdate(const Row& row, Updates& u) {
  ColumnReader<Row> read(row);
  // These 13 fields must stay in the order of VMLEDGER_UPDATES_COLUMNS; each call consumes one
  // column.
  read(u.Uid)(u.InventoryId)(u.UpdateTime)(u.UpdateType)(u.NewVcpus)(u.NewRam)(u.NewResourcePool)(u.EventKey)(
      u.EventId)(u.NewName)(u.NewProvisionedDisk)(u.NewCluster)(u.NewFolder);
  return read.error();
}

// An UPDATE of one row by its Iid; no row changed means there is no such row.
platform::Error ExpectOneRow(platform::Result<sqlite::ExecResult> done, std::int64_t iid) {
  // Comes first because the row count exists only when the statement succeeded.
  if (!done.ok()) return done.error();
  // SQLite counts a matched row as changed even if its values stay the same, so writing equal
  // values again is not taken for a missing item.
  if (done->rows_affected == 0) return platform::Error::New("inventory item " + std::to_string(iid) + " is not stored");
  return {};
}

}  // namespace

// At equal EventTime, keys "9" and "10" come in that order, where a comparison as text would put
// "10" first. Keys that do not start with a number all cast to 0 and are then ordered as text, and
// Eid settles what is still equal.
platform::Result<std::vector<Events>> Queries::ListUnprocessedMachineEvents(const platform::Context& ctx) const {
  // Listing marks nothing: the same events come back on the next call until MarkEventProcessed has
  // been called for them.
  return internal::CollectRows<Events>(db_->QueryContext(ctx, kListUnprocessedMachineEvents),
                                       [](const sqlite::Rows& row, Events& e) {
                                         return internal::ReadClassifiedEvent(row, e);
                                       });
}

platform::Result<Updates> Queries::CreateUpdate(const platform::Context& ctx, const CreateUpdateParams& arg) const {
  // Follows the INSERT list of kCreateUpdate, which has no Uid, so InventoryId is the first value.
  const std::array<sqlite::Value, 12> args = {
      Arg(arg.InventoryId), Arg(arg.UpdateTime), Arg(arg.UpdateType),         Arg(arg.NewVcpus),
      Arg(arg.NewRam),      Arg(arg.NewResourcePool), Arg(arg.EventKey),      Arg(arg.EventId),
      Arg(arg.NewName),     Arg(arg.NewProvisionedDisk), Arg(arg.NewCluster), Arg(arg.NewFolder),
  };
  sqlite::Row row = db_->QueryRowContext(ctx, kCreateUpdate, args);
  if (!row.Err().ok()) return row.Err();
  Updates stored;
  platform::Error error = ReadUpdate(row, stored);
  // The insert completes (and its errors show) when the row is closed.
  platform::Error closed = row.Close();
  // Looked at only after Close, so the statement is finished even when the returned row could not
  // be decoded.
  if (error) return error;
  if (closed) return closed;
  return stored;
}

platform::Result<std::vector<Updates>> Queries::ListUpdates(const platform::Context& ctx,
                                                            std::int64_t inventory_id) const {
  const std::array<sqlite::Value, 1> args = {Arg(inventory_id)};
  // An item without updates gives an empty list, and so does an inventory_id that does not exist;
  // the query does not tell them apart.
  return internal::CollectRows<Updates>(db_->QueryContext(ctx, kListUpdates, args),
                                        [](const sqlite::Rows& row, Updates& u) { return ReadUpdate(row, u); });
}

platform::Error Queries::SetInventoryCurrent(const platform::Context& ctx, std::int64_t iid,
                                             const InventoryCurrent& current) const {
  // The iid goes last, as its placeholder is in the WHERE clause after the seven assignments.
  const std::array<sqlite::Value, 8> args = {
      Arg(current.Name),         Arg(current.Vcpus),   Arg(current.Ram),    Arg(current.ProvisionedDisk),
      Arg(current.ResourcePool), Arg(current.Cluster), Arg(current.Folder), Arg(iid),
  };
  return ExpectOneRow(db_->ExecContext(ctx, kSetInventoryCurrent, args), iid);
}

platform::Error Queries::RetireInventory(const platform::Context& ctx, std::int64_t iid,
                                         std::int64_t deletion_time) const {
  // The new time comes before the iid, as in the statement. Both are integers, so swapping them
  // would compile and could change another machine's row.
  const std::array<sqlite::Value, 2> args = {Arg(deletion_time), Arg(iid)};
  return ExpectOneRow(db_->ExecContext(ctx, kRetireInventory, args), iid);
}

platform::Result<InventoryStates> Queries::CountInventoryByState(const platform::Context& ctx) const {
  sqlite::Row row = db_->QueryRowContext(ctx, kCountInventoryByState);
  if (!row.Err().ok()) return row.Err();
  InventoryStates states;
  // Both columns are read before Close, after which the row can no longer be used. The indexes
  // follow the SELECT: 0 is active, 1 is removed.
  platform::Error active = row.Read(0, states.active);
  platform::Error removed = row.Read(1, states.removed);
  platform::Error closed = row.Close();
  // Errors are reported in the order in which the steps ran, so the first cause is the one
  // returned.
  if (active) return active;
  if (removed) return removed;
  if (closed) return closed;
  return states;
}

}  // namespace vmledger::db::queries
