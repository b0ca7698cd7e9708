#include <array>
#include <string_view>
#include <utility>

#include "db/queries/db.h"

namespace vmledger::db::queries {
namespace {

namespace sqlite = platform::sqlite;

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

constexpr std::string_view kListUnprocessedEvents = R"(-- name: ListUnprocessedEvents :many
SELECT Eid, CloudId, Source, EventTime, ChainId, VmId, EventKey, DatacenterName,
    ComputeResourceName, UserName, Processed, DatacenterId, ComputeResourceId, VmName
FROM "Events"
WHERE "Processed" = 0
ORDER BY "EventTime" ASC
)";

sqlite::Value Arg(const std::string& v) { return std::string_view(v); }
sqlite::Value Arg(const NullableString& v) { return v.Valid ? sqlite::Value(std::string_view(v.String)) : nullptr; }
sqlite::Value Arg(const NullableInt64& v) { return v.Valid ? sqlite::Value(v.Int64) : nullptr; }

// Reads the columns of a row one after the other; after the first failure it reads nothing more.
template <typename Row>
class ColumnReader final {
 public:
  explicit ColumnReader(const Row& row) : row_(row) {}

  template <typename T>
  ColumnReader& operator()(T& field) {
    if (error_.ok()) Read(column_, field);
    ++column_;
    return *this;
  }
  const platform::Error& error() const { return error_; }

 private:
  void Read(int column, std::string& out) { error_ = row_.Read(column, out); }
  void Read(int column, std::int64_t& out) { error_ = row_.Read(column, out); }
  template <typename Nullable, typename Member>
  void ReadNullable(int column, Nullable& out, Member& member) {
    out = Nullable{};
    if (row_.IsNull(column)) return;
    error_ = row_.Read(column, member);
    out.Valid = error_.ok();
  }
  void Read(int column, NullableString& out) { ReadNullable(column, out, out.String); }
  void Read(int column, NullableInt64& out) { ReadNullable(column, out, out.Int64); }

  const Row& row_;
  int column_ = 0;
  platform::Error error_;
};

// The columns come in the order of both statements' column lists.
template <typename Row>
platform::Error ReadEvent(const Row& row, Events& e) {
  ColumnReader<Row> read(row);
  read(e.Eid)(e.CloudId)(e.Source)(e.EventTime)(e.ChainId)(e.VmId)(e.EventKey)(e.DatacenterName)(
      e.ComputeResourceName)(e.UserName)(e.Processed)(e.DatacenterId)(e.ComputeResourceId)(e.VmName);
  return read.error();
}

}  // namespace

platform::Result<Events> Queries::CreateEvent(const platform::Context& ctx, const CreateEventParams& arg) const {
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
  if (!rows->Err().ok()) return rows->Err();
  return items;
}

}  // namespace vmledger::db::queries
