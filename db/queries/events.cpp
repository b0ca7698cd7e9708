/*
 * Stores an incoming event and lists the events still waiting, both without their classification.
 * The insert hands the stored row back through RETURNING, so one statement gives the caller the
 * Eid and Processed the table assigned. Both paths decode rows with ReadEvent, and both close the
 * statement before they return a result.
 */
#include <array>
#include <string_view>
#include <utility>

#include "db/queries/columns_internal.h"
#include "db/queries/db.h"

namespace vmledger::db::queries {
namespace {

namespace sqlite = platform::sqlite;
using internal::Arg;
using internal::ReadEvent;

// ReadEvent decodes this list and that of kListUnprocessedEvents, so the two must keep the same
// columns in the same order.
constexpr std::string_view kCreateEvent = R"(-- name: CreateEvent :one
INSERT INTO "Events" (
    "CloudId", "Source", "EventTime", "ChainId", "VmId", "VmName", "EventKey",
    "DatacenterId", "DatacenterName", "ComputeResourceId", "ComputeResourceName", "UserName"
) VALUES (
    ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?
)
RETURNING Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,
    ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName
)";

// Rows with equal EventTime come in no promised order, as there is no second sort key.
constexpr std::string_view kListUnprocessedEvents = R"(-- name: ListUnprocessedEvents :many
SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,
    ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName
FROM "Events"
WHERE "Processed" = 0
ORDER BY "EventTime" ASC
)";

}  // namespace

platform::Result<Events> Queries::CreateEvent(const platform::Context& ctx, const CreateEventParams& arg) const {
  // Bound by position, in the order of the INSERT list: VmName is sixth here but last in
  // RETURNING.
  const std::array<sqlite::Value, 12> args = {
      Arg(arg.CloudId),      Arg(arg.Source),       Arg(arg.EventTime),         Arg(arg.ChainId),
      Arg(arg.VmId),         Arg(arg.VmName),       Arg(arg.EventKey),          Arg(arg.DatacenterId),
      Arg(arg.DatacenterName), Arg(arg.ComputeResourceId), Arg(arg.ComputeResourceName), Arg(arg.UserName),
  };
  sqlite::Row row = db_->QueryRowContext(ctx, kCreateEvent, args);
  if (!row.Err().ok()) return row.Err();
  Events event;
  platform::Error error = ReadEvent(row, event);
  // The row is only stored once the statement has run to its end and committed.
  platform::Error closed = row.Close();
  if (error) return error;
  if (closed) return closed;
  return event;
}

platform::Result<std::vector<Events>> Queries::ListUnprocessedEvents(const platform::Context& ctx) const {
  auto rows = db_->QueryContext(ctx, kListUnprocessedEvents);
  if (!rows.ok()) return rows.error();
  std::vector<Events> items;
  while (rows->Next()) {
    Events event;
    if (platform::Error error = ReadEvent(*rows, event)) {
      rows->Close().IgnoreError();  // always none; the read error is the one to report
      return error;
    }
    items.push_back(std::move(event));
  }
  if (platform::Error error = rows->Close()) return error;
  // The loop also ends when stepping fails; without this check a list cut short would pass as
  // complete.
  if (!rows->Err().ok()) return rows->Err();
  return items;
}

}  // namespace vmledger::db::queries
