/*
 * Counts the events still waiting to be processed with a single aggregate query.
 */
#include <string_view>

#include "db/queries/db.h"

namespace vmledger::db::queries {
namespace {

constexpr std::string_view kCountUnprocessedEvents = R"(-- name: CountUnprocessedEvents :one
SELECT count(*) FROM "Events" WHERE "Processed" = 0
)";

}  // namespace

platform::Result<std::int64_t> Queries::CountUnprocessedEvents(const platform::Context& ctx) const {
  platform::sqlite::Row row = db_->QueryRowContext(ctx, kCountUnprocessedEvents);
  if (!row.Err().ok()) return row.Err();
  // An aggregate without GROUP BY yields one row even over an empty table, so zero arrives as a
  // value, not as a missing row.
  std::int64_t count = 0;
  platform::Error error = row.Read(0, count);
  platform::Error closed = row.Close();
  if (error) return error;
  if (closed) return closed;
  return count;
}

}  // namespace vmledger::db::queries
