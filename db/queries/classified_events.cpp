// The statements over "Events" that carry the classification of the CloudEvents intake: its
// insert, its lookup of a redelivery by vCenter and event key, and the check's listing of the
// creations waiting.
#include <array>
#include <string_view>

#include "db/queries/columns_internal.h"
#include "db/queries/db.h"

namespace vmledger::db::queries {
namespace {

namespace sqlite = platform::sqlite;
using internal::Arg;
using internal::ReadClassifiedEvent;

// Both column orders matter, and they differ: the insert list must match the argument array,
// RETURNING must match the order ReadClassifiedEvent reads. VmName, for example, is the sixth
// value bound but the fourteenth column returned. Eid and Processed are not bound; the returned
// row carries the values the database gave them.
constexpr std::string_view kCreateClassifiedEvent = R"(-- name: CreateClassifiedEvent :one
INSERT INTO "Events" (
    "CloudId", "Source", "EventTime", "ChainId", "VmId", "VmName", "EventKey",
    "DatacenterId", "DatacenterName", "ComputeResourceId", "ComputeResourceName", "UserName",
    "EventClass", "EventKind", "NewName", "NewVcpus", "NewMemoryMB", "Vcenter"
) VALUES (
    ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?
)
RETURNING Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,
    ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName,
    EventClass, EventKind, NewName, NewVcpus, NewMemoryMB, Vcenter
)";

// Served by the index on ("Vcenter", "EventKey").
constexpr std::string_view kFindEventEidByVcenterKey = R"(-- name: FindEventEidByVcenterKey :one
SELECT Eid FROM "Events"
WHERE "Vcenter" = ? AND "EventKey" = ?
ORDER BY "Eid" ASC
LIMIT 1
)";

// Rows without a kind were stored before events were classified, or by the wrapped intake: all
// of them creations. "Processed" = 0 first, so an index over the unprocessed rows serves it.
constexpr std::string_view kListUnprocessedCreations = R"(-- name: ListUnprocessedCreations :many
SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,
    ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName,
    EventClass, EventKind, NewName, NewVcpus, NewMemoryMB, Vcenter
FROM "Events"
WHERE "Processed" = 0 AND ("EventKind" IS NULL OR "EventKind" = 'creation')
ORDER BY "EventTime" ASC, "Eid" ASC
)";

}  // namespace

platform::Result<Events> Queries::CreateClassifiedEvent(const platform::Context& ctx,
                                                        const CreateEventParams& arg) const {
  // Bound by position, so a new column needs its entry at the same place here, in the column list
  // and among the placeholders. A nullable field whose Valid is false is bound as NULL, and
  // ListUnprocessedCreations counts a NULL EventKind as a creation.
  const std::array<sqlite::Value, 18> args = {
      Arg(arg.CloudId),           Arg(arg.Source),
      Arg(arg.EventTime),         Arg(arg.ChainId),
      Arg(arg.VmId),              Arg(arg.VmName),
      Arg(arg.EventKey),          Arg(arg.DatacenterId),
      Arg(arg.DatacenterName),    Arg(arg.ComputeResourceId),
      Arg(arg.ComputeResourceName), Arg(arg.UserName),
      Arg(arg.EventClass),        Arg(arg.EventKind),
      Arg(arg.NewName),           Arg(arg.NewVcpus),
      Arg(arg.NewMemoryMB),       Arg(arg.Vcenter),
  };
  auto stored = internal::OptionalRow<Events>(db_->QueryRowContext(ctx, kCreateClassifiedEvent, args),
                                              [](const sqlite::Row& row, Events& e) {
                                                return ReadClassifiedEvent(row, e);
                                              });
  if (!stored.ok()) return stored.error();
  // An insert that succeeded should give its row back, so no row is an error here, whereas
  // FindEventEidByVcenterKey treats it as a normal answer.
  if (!stored->has_value()) return platform::sqlite::ErrNoRows();
  return std::move(**stored);
}

// Gives an empty optional when nothing matches, so a caller can tell an unknown key from a failed
// query. If several rows match, the lowest Eid wins: of 7 and 12 it returns 7. Rows whose Vcenter
// or EventKey is NULL never match, since SQL equality with NULL is not true.
platform::Result<std::optional<std::int64_t>> Queries::FindEventEidByVcenterKey(const platform::Context& ctx,
                                                                                std::string_view vcenter,
                                                                                std::string_view event_key) const {
  const std::array<sqlite::Value, 2> args = {vcenter, event_key};
  auto found = internal::OptionalRow<std::int64_t>(
      db_->QueryRowContext(ctx, kFindEventEidByVcenterKey, args),
      [](const sqlite::Row& row, std::int64_t& eid) { return row.Read(0, eid); });
  if (!found.ok()) return found.error();
  return *found;
}

// Returns the whole backlog in memory, without a limit, oldest event first; at equal EventTime the
// lower Eid comes first. With nothing waiting the vector is empty, and a failure partway returns
// only the error, not the rows read so far.
platform::Result<std::vector<Events>> Queries::ListUnprocessedCreations(const platform::Context& ctx) const {
  return internal::CollectRows<Events>(db_->QueryContext(ctx, kListUnprocessedCreations),
                                       [](const sqlite::Rows& row, Events& e) { return ReadClassifiedEvent(row, e); });
}

}  // namespace vmledger::db::queries
