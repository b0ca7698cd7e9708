#pragma once
// The typed queries over the "Events" and "Inventory" tables.
//
// Queries runs its statements through a DBTX: the connection itself, or a transaction on it. It
// holds nothing but that reference, so one object serves every thread at once; the DBTX must
// outlive it. Errors of the port and of reading come back unchanged, never logged here.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/queries/models.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sqlite/executor.h"

namespace vmledger::db::queries {

// How many machines of "Inventory" are active (no DeletionTime) and how many removed.
struct InventoryStates {
  std::int64_t active = 0;
  std::int64_t removed = 0;
};

// Which machines a listing takes: every one, those without a DeletionTime, or those with one.
enum class InventoryState { kAll, kActive, kRemoved };

// Which machines a listing of the ledger page takes: each field, when not empty, must occur in
// the machine's value, letters of A to Z in either case: `vcenter` in its source, `datacenter`
// in its datacenter, `cluster` in its cluster now, `name` in its name now.
struct InventoryFilter {
  std::string vcenter;
  std::string datacenter;
  std::string cluster;
  std::string name;

  bool empty() const { return vcenter.empty() && datacenter.empty() && cluster.empty() && name.empty(); }
};

// The port every statement runs through.
using DBTX = platform::sqlite::Executor;

class Queries final {
 public:
  explicit Queries(DBTX& db) : db_(&db) {}

  // Inserts one row and returns it as stored (Eid and Processed assigned by the table). No row
  // back gives "sql: no rows in result set".
  platform::Result<Events> CreateEvent(const platform::Context& ctx, const CreateEventParams& arg) const;

  // Every row with Processed 0, by ascending EventTime (NULL first), read whole before returning.
  // A context cancelled while the query runs stops it with "context canceled". The rows are
  // closed on every path.
  platform::Result<std::vector<Events>> ListUnprocessedEvents(const platform::Context& ctx) const;

  // CreateEvent with the classification of the CloudEvents intake: inserts every field of `arg`
  // and returns the row as stored, classification included.
  platform::Result<Events> CreateClassifiedEvent(const platform::Context& ctx, const CreateEventParams& arg) const;

  // The Eid of the first row stored with this Vcenter and EventKey, or none. Rows stored without
  // a Vcenter never match.
  platform::Result<std::optional<std::int64_t>> FindEventEidByVcenterKey(const platform::Context& ctx,
                                                                         std::string_view vcenter,
                                                                         std::string_view event_key) const;

  // The rows with Processed 0 whose kind is "creation" or absent (rows stored before events had a
  // kind, and those of the wrapped intake), by ascending EventTime (NULL first), then Eid, with
  // the classification read too. The rows of every other kind are left waiting.
  platform::Result<std::vector<Events>> ListUnprocessedCreations(const platform::Context& ctx) const;

  // The Eid of the row with this Source and CloudId (the first stored, when there are several),
  // or none when no row has them.
  platform::Result<std::optional<std::int64_t>> FindEventEid(const platform::Context& ctx, std::string_view source,
                                                             std::string_view cloud_id) const;
  // Events with an Eid above `after`, by ascending Eid, at most `limit` of them; only those whose
  // Processed equals `processed` when it is given. The classification is read too.
  platform::Result<std::vector<Events>> ListEvents(const platform::Context& ctx, std::int64_t after,
                                                   std::int64_t limit,
                                                   std::optional<std::int64_t> processed) const;

  // Sets Processed to 1 on event `eid`. An event that is not stored is an error.
  platform::Error MarkEventProcessed(const platform::Context& ctx, std::int64_t eid) const;

  // How many events have Processed 0.
  platform::Result<std::int64_t> CountUnprocessedEvents(const platform::Context& ctx) const;

  // Inserts one "Inventory" row (DeletionTime NULL) and returns it as stored.
  platform::Result<Inventory> CreateInventory(const platform::Context& ctx, const CreateInventoryParams& arg) const;

  // The first row (lowest Iid) recorded for machine `vm_id` of `vcenter`, if any; an absent
  // `vm_id` matches rows whose VmId is NULL.
  platform::Result<std::optional<Inventory>> FindInventoryByVcenterVmId(const platform::Context& ctx,
                                                                        std::string_view vcenter,
                                                                        const NullableString& vm_id) const;

  // The row with this Iid, if any.
  platform::Result<std::optional<Inventory>> GetInventory(const platform::Context& ctx, std::int64_t iid) const;

  // Rows with an Iid above `after`, by ascending Iid, at most `limit` of them, of `state`.
  platform::Result<std::vector<Inventory>> ListInventory(const platform::Context& ctx, std::int64_t after,
                                                         std::int64_t limit,
                                                         InventoryState state = InventoryState::kAll) const;

  // At most `limit` rows of those `filter` takes, the newest machines first: by descending
  // CreationTime (NULL last), then descending Iid.
  platform::Result<std::vector<Inventory>> ListNewestInventory(const platform::Context& ctx, std::int64_t limit,
                                                               const InventoryFilter& filter = {}) const;

  // How many rows "Inventory" holds.
  platform::Result<std::int64_t> CountInventory(const platform::Context& ctx) const;
  // How many of them `filter` takes.
  platform::Result<std::int64_t> CountInventoryMatching(const platform::Context& ctx,
                                                        const InventoryFilter& filter) const;

  // How many of them are active and how many removed.
  platform::Result<InventoryStates> CountInventoryByState(const platform::Context& ctx) const;

  // Every row with Processed 0, of every kind, with its classification, by ascending EventTime
  // (NULL first), then EventKey (as a number), then Eid.
  platform::Result<std::vector<Events>> ListUnprocessedMachineEvents(const platform::Context& ctx) const;

  // Inserts one "Updates" row and returns it as stored (Uid assigned by the table).
  platform::Result<Updates> CreateUpdate(const platform::Context& ctx, const CreateUpdateParams& arg) const;

  // The "Updates" rows of inventory item `inventory_id`, oldest (lowest Uid) first.
  platform::Result<std::vector<Updates>> ListUpdates(const platform::Context& ctx, std::int64_t inventory_id) const;

  // Sets every current value of inventory item `iid`. An item that is not stored is an error.
  platform::Error SetInventoryCurrent(const platform::Context& ctx, std::int64_t iid,
                                      const InventoryCurrent& current) const;

  // Sets DeletionTime of inventory item `iid`. An item that is not stored is an error.
  platform::Error RetireInventory(const platform::Context& ctx, std::int64_t iid, std::int64_t deletion_time) const;

 private:
  DBTX* db_;
};

// The queries over `db`.
inline Queries New(DBTX& db) { return Queries(db); }

}  // namespace vmledger::db::queries
