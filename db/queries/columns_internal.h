#pragma once
// Shared by the query files of this directory: statement arguments from record fields, and a
// reader that fills record fields from a row's columns in order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/queries/models.h"
#include "db/queries/nullable.h"
#include "platform/error/error.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/rows.h"
#include "platform/sqlite/value.h"

namespace vmledger::db::queries::internal {

inline platform::sqlite::Value Arg(const std::string& v) { return std::string_view(v); }
inline platform::sqlite::Value Arg(std::int64_t v) { return v; }
inline platform::sqlite::Value Arg(const NullableString& v) {
  return v.Valid ? platform::sqlite::Value(std::string_view(v.String)) : nullptr;
}
inline platform::sqlite::Value Arg(const NullableInt64& v) {
  return v.Valid ? platform::sqlite::Value(v.Int64) : nullptr;
}
inline platform::sqlite::Value Arg(const NullableFloat64& v) {
  return v.Valid ? platform::sqlite::Value(v.Float64) : nullptr;
}

// Reads the columns of a row one after the other; after the first failure it reads nothing more.
template <typename Row>
class ColumnReader final {
 public:
  explicit ColumnReader(const Row& row, int first_column = 0) : row_(row), column_(first_column) {}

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
  void Read(int column, NullableFloat64& out) { ReadNullable(column, out, out.Float64); }

  const Row& row_;
  int column_;
  platform::Error error_;
};

// An "Events" row whose columns come in the order of the record's fields, as every statement
// returning events lists them.
template <typename Row>
platform::Error ReadEvent(const Row& row, Events& e) {
  ColumnReader<Row> read(row);
  read(e.Eid)(e.CloudId)(e.Source)(e.EventTime)(e.ChainId)(e.VmId)(e.EventKey)(e.DatacenterName)(
      e.ComputeResourceName)(e.UserName)(e.Processed)(e.DatacenterId)(e.ComputeResourceId)(e.VmName);
  return read.error();
}

// An "Events" row whose columns are the fourteen of ReadEvent followed by EventClass, EventKind,
// NewName, NewVcpus, NewMemoryMB and Vcenter.
template <typename Row>
platform::Error ReadClassifiedEvent(const Row& row, Events& e) {
  if (platform::Error error = ReadEvent(row, e)) return error;
  ColumnReader<Row> read(row, 14);
  read(e.EventClass)(e.EventKind)(e.NewName)(e.NewVcpus)(e.NewMemoryMB)(e.Vcenter);
  return read.error();
}

// Every row of `rows` read by `read(row, record)`, in order. The rows are closed on every path.
template <typename Record, typename ReadFn>
platform::Result<std::vector<Record>> CollectRows(platform::Result<platform::sqlite::Rows> rows, ReadFn read) {
  if (!rows.ok()) return rows.error();
  std::vector<Record> items;
  while (rows->Next()) {
    Record record;
    if (platform::Error error = read(*rows, record)) {
      rows->Close().IgnoreError();  // the read error is the one to report
      return error;
    }
    items.push_back(std::move(record));
  }
  if (platform::Error error = rows->Close()) return error;
  if (!rows->Err().ok()) return rows->Err();
  return items;
}

// The one row of `row` read by `read(row, record)`, or nothing when the query gave no row.
template <typename Record, typename ReadFn>
platform::Result<std::optional<Record>> OptionalRow(platform::sqlite::Row row, ReadFn read) {
  if (row.Err().Is(platform::sqlite::ErrNoRows())) return std::optional<Record>();
  if (!row.Err().ok()) return row.Err();
  Record record;
  platform::Error error = read(row, record);
  platform::Error closed = row.Close();
  if (error) return error;
  if (closed) return closed;
  return std::optional<Record>(std::move(record));
}

// The single whole number a query such as SELECT count(*) gives.
inline platform::Result<std::int64_t> SingleInt(platform::sqlite::Row row) {
  if (!row.Err().ok()) return row.Err();
  std::int64_t value = 0;
  platform::Error error = row.Read(0, value);
  platform::Error closed = row.Close();
  if (error) return error;
  if (closed) return closed;
  return value;
}

}  // namespace vmledger::db::queries::internal
