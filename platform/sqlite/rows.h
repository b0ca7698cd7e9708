#pragma once
// Result sets.
//
// A Rows holds the connection it came from (its lock, when it took it) from the query until
// Close() or destruction, so other callers wait meanwhile. Use it on the thread that ran the
// query and close it before that connection goes away. Not thread-safe.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"

struct sqlite3_stmt;

namespace vmledger::platform::sqlite {

class Connection;

class Rows final {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Moves to the next row. False after the last row, on an error (see Err) and once closed.
  // A cancelled context ends the rows with "context canceled".
  bool Next();

  // The error that ended the rows, if any.
  const Error& Err() const { return err_; }

  // Releases the statement and the connection. Idempotent. A statement that writes and was not
  // read to its end (INSERT ... RETURNING after its first row) is first run to completion, so
  // that it commits like any other; the result is that commit's error, or none.
  Error Close();

  // Reading the current row; columns count from 0. Read fails on NULL and on a value that does
  // not fit the type: text reads TEXT, BLOB and numbers (as their text); int64 reads INTEGER and
  // whole-number TEXT; double reads REAL, INTEGER and numeric TEXT.
  int ColumnCount() const;
  bool IsNull(int column) const;
  Error Read(int column, std::string& out) const;
  Error Read(int column, std::int64_t& out) const;
  Error Read(int column, double& out) const;

 private:
  friend class Connection;
  Rows(Connection* connection, sqlite3_stmt* stmt, bool owns_stmt, bool* cache_in_use, bool owns_lock,
       Context ctx);
  // Runs a writing statement that has rows left to its end; none for read-only ones.
  Error FinishWrite();
  void Release();

  Connection* connection_;
  sqlite3_stmt* stmt_;
  bool owns_stmt_;       // finalized on close, else reset for reuse
  bool* cache_in_use_;   // the statement cache's flag for stmt_, cleared on close; may be null
  bool owns_lock_;  // unlocks the connection on close (false inside a transaction)
  bool done_ = false;
  Context ctx_;
  Error err_;
};

// The first row of a query. Err() gives the query's error, ErrNoRows() when there was no row,
// else none and the row's columns can be read. Holds the connection like Rows until closed.
class Row final {
 public:
  explicit Row(Result<Rows> rows);
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;

  const Error& Err() const { return err_; }
  // As on Rows; without a row, IsNull is true and Read gives Err().
  bool IsNull(int column) const { return !rows_ || rows_->IsNull(column); }
  Error Read(int column, std::string& out) const { return rows_ ? rows_->Read(column, out) : err_; }
  Error Read(int column, std::int64_t& out) const { return rows_ ? rows_->Read(column, out) : err_; }
  Error Read(int column, double& out) const { return rows_ ? rows_->Read(column, out) : err_; }
  // As Rows::Close: for a writing statement, the error of its completion.
  Error Close();

 private:
  std::optional<Rows> rows_;
  Error err_;
};

}  // namespace vmledger::platform::sqlite
