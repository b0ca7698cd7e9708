// The statements over "Inventory": the ledger's insert and its look-up of a machine already
// recorded, and the listings of the read API and the ledger page.
#include <array>
#include <string_view>

#include "db/queries/columns_internal.h"
#include "db/queries/db.h"

namespace vmledger::db::queries {
namespace {

namespace sqlite = platform::sqlite;
using internal::Arg;
using internal::ColumnReader;

// A current value that no step has written yet is the row's initial one.
#define VMLEDGER_INVENTORY_COLUMNS                                                                       \
  "Iid, Name, Vcenter, VmId, EventKey, EventId, CreationTime, DeletionTime, ResourcePool, VmType,\n"     \
  "    Datacenter, Cluster, Folder, ProvisionedDisk, InitialVcpus, InitialRam, SrmPlaceholder,\n"        \
  "    coalesce(CurrentName, Name), coalesce(CurrentVcpus, InitialVcpus), coalesce(CurrentRam, InitialRam),\n" \
  "    coalesce(CurrentProvisionedDisk, ProvisionedDisk), coalesce(CurrentResourcePool, ResourcePool),\n"  \
  "    coalesce(CurrentCluster, Cluster), coalesce(CurrentFolder, Folder)"

// DeletionTime and the current values are left out, so they start as NULL. RETURNING still fills
// the current fields through coalesce: a machine inserted with InitialVcpus 4 comes back with
// CurrentVcpus 4.
constexpr std::string_view kCreateInventory = "-- name: CreateInventory :one\n"
    "INSERT INTO \"Inventory\" (\n"
    "    \"Name\", \"Vcenter\", \"VmId\", \"EventKey\", \"EventId\", \"CreationTime\", \"ResourcePool\",\n"
    "    \"VmType\", \"Datacenter\", \"Cluster\", \"Folder\", \"ProvisionedDisk\", \"InitialVcpus\",\n"
    "    \"InitialRam\", \"SrmPlaceholder\"\n"
    ") VALUES (\n"
    "    ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?\n"
    ")\n"
    "RETURNING " VMLEDGER_INVENTORY_COLUMNS "\n";

// IS rather than = so that an absent machine id finds the rows without one; the index on
// ("Vcenter", "VmId") serves both.
constexpr std::string_view kFindInventoryByVcenterVmId = "-- name: FindInventoryByVcenterVmId :one\n"
    "SELECT " VMLEDGER_INVENTORY_COLUMNS "\n"
    "FROM \"Inventory\"\n"
    "WHERE \"Vcenter\" = ? AND \"VmId\" IS ?\n"
    "ORDER BY \"Iid\" ASC\n"
    "LIMIT 1\n";

// There is no condition on DeletionTime, so a removed machine is found as well.
constexpr std::string_view kGetInventory = "-- name: GetInventory :one\n"
    "SELECT " VMLEDGER_INVENTORY_COLUMNS "\n"
    "FROM \"Inventory\"\n"
    "WHERE \"Iid\" = ?\n";

// The two flags switch the halves of the OR on and off, which lets one statement serve all three
// states. Paging goes by key: with 40 and a limit of 20 it takes the 20 lowest Iids above 40. The
// next page must start from the last Iid returned rather than from 60, since Iids can have gaps.
constexpr std::string_view kListInventory = "-- name: ListInventory :many\n"
    "SELECT " VMLEDGER_INVENTORY_COLUMNS "\n"
    "FROM \"Inventory\"\n"
    "WHERE \"Iid\" > ? AND ((\"DeletionTime\" IS NULL AND ?) OR (\"DeletionTime\" IS NOT NULL AND ?))\n"
    "ORDER BY \"Iid\" ASC\n"
    "LIMIT ?\n";

// An empty filter value takes every row; instr of lower() matches A to Z in either case.
#define VMLEDGER_INVENTORY_FILTER                                                                          \
  "WHERE (?1 = '' OR instr(lower(\"Vcenter\"), lower(?1)) > 0)\n"                                            \
  "  AND (?2 = '' OR instr(lower(coalesce(\"Datacenter\", '')), lower(?2)) > 0)\n"                           \
  "  AND (?3 = '' OR instr(lower(coalesce(\"CurrentCluster\", \"Cluster\", '')), lower(?3)) > 0)\n"          \
  "  AND (?4 = '' OR instr(lower(coalesce(\"CurrentName\", \"Name\")), lower(?4)) > 0)\n"

// Numbered parameters let the filter use each value twice while it is bound once; a plain ? would
// take a new value each time. The limit is therefore ?5, after the filter's four. Iid breaks ties
// between equal creation times, so the order is the same on each run.
constexpr std::string_view kListNewestInventory = "-- name: ListNewestInventory :many\n"
    "SELECT " VMLEDGER_INVENTORY_COLUMNS "\n"
    "FROM \"Inventory\"\n"
    VMLEDGER_INVENTORY_FILTER
    "ORDER BY \"CreationTime\" DESC NULLS LAST, \"Iid\" DESC\n"
    "LIMIT ?5\n";

// Sharing the filter text with kListNewestInventory keeps this total in step with the rows listed.
// Because instr looks for plain text, a % or _ in a filter stands for itself, unlike with LIKE. A
// machine without a cluster counts as having an empty one, so a non-empty cluster filter leaves it
// out.
constexpr std::string_view kCountInventoryMatching = "-- name: CountInventoryMatching :one\n"
    "SELECT count(*) FROM \"Inventory\"\n"
    VMLEDGER_INVENTORY_FILTER;

constexpr std::string_view kCountInventory = "-- name: CountInventory :one\n"
    "SELECT count(*) FROM \"Inventory\"\n";

#undef VMLEDGER_INVENTORY_FILTER
#undef VMLEDGER_INVENTORY_COLUMNS

// The columns in the order of the Inventory record (and of the table).
template <typename Row>
platform::Error ReadInventory(const Row& row, Inventory& i) {
  // A template because a single row and a row set are different types that are read the same way.
  ColumnReader<Row> read(row);
  // Each call takes the next column, so these 24 fields must follow VMLEDGER_INVENTORY_COLUMNS
  // exactly. Two swapped fields of the same type would still compile and would silently exchange
  // their values.
  read(i.Iid)(i.Name)(i.Vcenter)(i.VmId)(i.EventKey)(i.EventId)(i.CreationTime)(i.DeletionTime)(i.ResourcePool)(
      i.VmType)(i.Datacenter)(i.Cluster)(i.Folder)(i.ProvisionedDisk)(i.InitialVcpus)(i.InitialRam)(i.SrmPlaceholder)(
      i.CurrentName)(i.CurrentVcpus)(i.CurrentRam)(i.CurrentProvisionedDisk)(i.CurrentResourcePool)(i.CurrentCluster)(
      i.CurrentFolder);
  // Asked once, after the whole chain; on an error the record may be only partly filled and must
  // not be used.
  return read.error();
}

// A template's name alone cannot be passed as a callable to be deduced, so these two lambdas fix
// the row type: this one for listings, the next for single rows.
constexpr auto kReadRows = [](const sqlite::Rows& row, Inventory& i) { return ReadInventory(row, i); };
constexpr auto kReadRow = [](const sqlite::Row& row, Inventory& i) { return ReadInventory(row, i); };

}  // namespace

platform::Result<Inventory> Queries::CreateInventory(const platform::Context& ctx,
                                                     const CreateInventoryParams& arg) const {
  // The fifteen values follow the column list of kCreateInventory, not that of RETURNING, which
  // also has Iid and DeletionTime.
  const std::array<sqlite::Value, 15> args = {
      Arg(arg.Name),         Arg(arg.Vcenter),    Arg(arg.VmId),         Arg(arg.EventKey),
      Arg(arg.EventId),      Arg(arg.CreationTime), Arg(arg.ResourcePool), Arg(arg.VmType),
      Arg(arg.Datacenter),   Arg(arg.Cluster),    Arg(arg.Folder),       Arg(arg.ProvisionedDisk),
      Arg(arg.InitialVcpus), Arg(arg.InitialRam), Arg(arg.SrmPlaceholder),
  };
  sqlite::Row row = db_->QueryRowContext(ctx, kCreateInventory, args);
  // A statement that failed to start has no row to read, so its error is returned at once.
  if (!row.Err().ok()) return row.Err();
  Inventory stored;
  platform::Error error = ReadInventory(row, stored);
  // The insert completes (and its errors show) when the row is closed.
  platform::Error closed = row.Close();
  // The read error comes first because it is the earlier one. Close has run by then, so an error
  // here does not prove that the row was not inserted.
  if (error) return error;
  if (closed) return closed;
  return stored;
}

platform::Result<std::optional<Inventory>> Queries::FindInventoryByVcenterVmId(const platform::Context& ctx,
                                                                               std::string_view vcenter,
                                                                               const NullableString& vm_id) const {
  // An absent vm_id is bound as NULL, and the statement then tests VmId IS NULL.
  const std::array<sqlite::Value, 2> args = {sqlite::Value(vcenter), Arg(vm_id)};
  // Several rows may exist for one machine; the statement's ORDER BY and LIMIT 1 settle on the
  // lowest Iid. No match gives an empty optional rather than an error.
  return internal::OptionalRow<Inventory>(db_->QueryRowContext(ctx, kFindInventoryByVcenterVmId, args), kReadRow);
}

platform::Result<std::optional<Inventory>> Queries::GetInventory(const platform::Context& ctx,
                                                                 std::int64_t iid) const {
  const std::array<sqlite::Value, 1> args = {Arg(iid)};
  return internal::OptionalRow<Inventory>(db_->QueryRowContext(ctx, kGetInventory, args), kReadRow);
}

platform::Result<std::vector<Inventory>> Queries::ListInventory(const platform::Context& ctx, std::int64_t after,
                                                                std::int64_t limit, InventoryState state) const {
  // Each flag is off only for the opposite state, so kAll needs no case of its own: kAll gives 1
  // and 1, kActive 1 and 0, kRemoved 0 and 1.
  const std::int64_t active = state != InventoryState::kRemoved ? 1 : 0;
  const std::int64_t removed = state != InventoryState::kActive ? 1 : 0;
  // SQLite reads a negative LIMIT as no limit, so the caller has to keep it at zero or above for a
  // bounded page.
  const std::array<sqlite::Value, 4> args = {Arg(after), Arg(active), Arg(removed), Arg(limit)};
  return internal::CollectRows<Inventory>(db_->QueryContext(ctx, kListInventory, args), kReadRows);
}

platform::Result<std::vector<Inventory>> Queries::ListNewestInventory(const platform::Context& ctx, std::int64_t limit,
                                                                      const InventoryFilter& filter) const {
  // The position in this array is the parameter number: vcenter is ?1, datacenter ?2, cluster ?3,
  // name ?4 and the limit ?5.
  const std::array<sqlite::Value, 5> args = {sqlite::Value(filter.vcenter), sqlite::Value(filter.datacenter),
                                             sqlite::Value(filter.cluster), sqlite::Value(filter.name), Arg(limit)};
  return internal::CollectRows<Inventory>(db_->QueryContext(ctx, kListNewestInventory, args), kReadRows);
}

platform::Result<std::int64_t> Queries::CountInventoryMatching(const platform::Context& ctx,
                                                               const InventoryFilter& filter) const {
  // Same order as in ListNewestInventory, because both statements contain the same filter text.
  // With an empty filter the result equals CountInventory.
  const std::array<sqlite::Value, 4> args = {sqlite::Value(filter.vcenter), sqlite::Value(filter.datacenter),
                                             sqlite::Value(filter.cluster), sqlite::Value(filter.name)};
  return internal::SingleInt(db_->QueryRowContext(ctx, kCountInventoryMatching, args));
}

platform::Result<std::int64_t> Queries::CountInventory(const platform::Context& ctx) const {
  // Removed machines are counted too, since they keep their rows and only gain a DeletionTime.
  return internal::SingleInt(db_->QueryRowContext(ctx, kCountInventory));
}

}  // namespace vmledger::db::queries
