#pragma once
// The typed queries over the "Events" table.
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

  // The Eid of the row with this Source and CloudId (the first stored, when there are several),
  // or none when no row has them.
  platform::Result<std::optional<std::int64_t>> FindEventEid(const platform::Context& ctx, std::string_view source,
                                                             std::string_view cloud_id) const;
  // The number of rows with Processed 0.
  platform::Result<std::int64_t> CountUnprocessedEvents(const platform::Context& ctx) const;

 private:
  DBTX* db_;
};

// The queries over `db`.
inline Queries New(DBTX& db) { return Queries(db); }

}  // namespace vmledger::db::queries
