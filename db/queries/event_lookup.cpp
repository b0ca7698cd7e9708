/*
 * Finds the Eid of the earliest stored event with a given source and cloud id, and keeps a plain
 * miss apart from a failed query by returning an empty optional.
 */
#include <array>
#include <string_view>

#include "db/queries/db.h"
#include "platform/sqlite/error.h"

namespace vmledger::db::queries {
namespace {

namespace sqlite = platform::sqlite;

// Served by the index on ("Source", "CloudId").
constexpr std::string_view kFindEventEid = R"(-- name: FindEventEid :one
SELECT Eid FROM "Events"
WHERE "Source" = ? AND "CloudId" = ?
ORDER BY "Eid" ASC
LIMIT 1
)";

}  // namespace

platform::Result<std::optional<std::int64_t>> Queries::FindEventEid(const platform::Context& ctx,
                                                                    std::string_view source,
                                                                    std::string_view cloud_id) const {
  const std::array<sqlite::Value, 2> args = {source, cloud_id};
  sqlite::Row row = db_->QueryRowContext(ctx, kFindEventEid, args);
  // Tested before the general check, which would otherwise report a miss as an error.
  if (row.Err().Is(sqlite::ErrNoRows())) return std::optional<std::int64_t>();
  if (!row.Err().ok()) return row.Err();
  std::int64_t eid = 0;
  platform::Error error = row.Read(0, eid);
  // Closed before either error is looked at, so a failed read releases the statement too.
  platform::Error closed = row.Close();
  if (error) return error;
  if (closed) return closed;
  return std::optional<std::int64_t>(eid);
}

}  // namespace vmledger::db::queries
