// The statements over "Events" beyond the intake's insert and the check's listing: the paged
// listing of the read API, the processed mark of the ledger, and the count of waiting events.
#include <array>
#include <string_view>

#include "db/queries/columns_internal.h"
#include "db/queries/db.h"

namespace vmledger::db::queries {
namespace {

namespace sqlite = platform::sqlite;
using internal::Arg;
using internal::ReadClassifiedEvent;

// "? IS NULL OR ..." keeps one statement for both forms of the filter.
constexpr std::string_view kListEvents = R"(-- name: ListEvents :many
SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,
    ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName,
    EventClass, EventKind, NewName, NewVcpus, NewMemoryMB, Vcenter
FROM "Events"
WHERE "Eid" > ? AND (? IS NULL OR "Processed" = ?)
ORDER BY "Eid" ASC
LIMIT ?
)";

constexpr std::string_view kMarkEventProcessed = R"(-- name: MarkEventProcessed :exec
UPDATE "Events" SET "Processed" = 1 WHERE "Eid" = ?
)";

constexpr std::string_view kCountUnprocessedEvents = R"(-- name: CountUnprocessedEvents :one
SELECT count(*) FROM "Events" WHERE "Processed" = 0
)";

}  // namespace

platform::Result<std::vector<Events>> Queries::ListEvents(const platform::Context& ctx, std::int64_t after,
                                                          std::int64_t limit,
                                                          std::optional<std::int64_t> processed) const {
  const sqlite::Value filter = processed ? sqlite::Value(*processed) : sqlite::Value(nullptr);
  const std::array<sqlite::Value, 4> args = {Arg(after), filter, filter, Arg(limit)};
  return internal::CollectRows<Events>(db_->QueryContext(ctx, kListEvents, args),
                                       [](const sqlite::Rows& row, Events& e) { return ReadClassifiedEvent(row, e); });
}

platform::Error Queries::MarkEventProcessed(const platform::Context& ctx, std::int64_t eid) const {
  const std::array<sqlite::Value, 1> args = {Arg(eid)};
  auto done = db_->ExecContext(ctx, kMarkEventProcessed, args);
  if (!done.ok()) return done.error();
  if (done->rows_affected == 0) return platform::Error::New("event " + std::to_string(eid) + " is not stored");
  return {};
}

platform::Result<std::int64_t> Queries::CountUnprocessedEvents(const platform::Context& ctx) const {
  return internal::SingleInt(db_->QueryRowContext(ctx, kCountUnprocessedEvents));
}

}  // namespace vmledger::db::queries
