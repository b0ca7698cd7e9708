#include "platform/sqlite/rows.h"

#include <sqlite3.h>

#include <charconv>
#include <string_view>
#include <utility>

#include "platform/sqlite/connection.h"
#include "platform/sqlite/error.h"

namespace vmledger::platform::sqlite {
namespace {

std::string_view TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

Error DoesNotFit(sqlite3_stmt* stmt, int column, std::string_view type, std::string_view into) {
  const char* name = sqlite3_column_name(stmt, column);
  std::string text = "column " + std::to_string(column);
  if (name != nullptr) text.append(" (").append(name).append(")");
  text.append(": cannot read ").append(type).append(" as ").append(into);
  return Error::New(std::move(text));
}

std::string_view ColumnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

}  // namespace

Rows::Rows(Connection* connection, sqlite3_stmt* stmt, bool owns_stmt, bool* cache_in_use, bool owns_lock,
           Context ctx)
    : connection_(connection),
      stmt_(stmt),
      owns_stmt_(owns_stmt),
      cache_in_use_(cache_in_use),
      owns_lock_(owns_lock),
      ctx_(std::move(ctx)) {}

Rows::Rows(Rows&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      owns_stmt_(other.owns_stmt_),
      cache_in_use_(std::exchange(other.cache_in_use_, nullptr)),
      owns_lock_(std::exchange(other.owns_lock_, false)),
      done_(std::exchange(other.done_, true)),
      ctx_(other.ctx_),
      err_(std::move(other.err_)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Release();
    connection_ = std::exchange(other.connection_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    owns_stmt_ = other.owns_stmt_;
    cache_in_use_ = std::exchange(other.cache_in_use_, nullptr);
    owns_lock_ = std::exchange(other.owns_lock_, false);
    done_ = std::exchange(other.done_, true);
    ctx_ = other.ctx_;
    err_ = std::move(other.err_);
  }
  return *this;
}

Rows::~Rows() { Release(); }

// The lock was taken by the query that made these rows and is handed over to them, which the
// analysis cannot follow.
bool Rows::Next() NO_THREAD_SAFETY_ANALYSIS {
  if (done_ || stmt_ == nullptr) return false;
  if (ctx_.Done()) {
    err_ = ctx_.Err();
    done_ = true;
    Release();
    return false;
  }
  const int rc = connection_->Step(stmt_, ctx_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc != SQLITE_DONE) err_ = connection_->StepError(rc, ctx_);
  Release();  // the connection is free as soon as the rows run out
  return false;
}

Error Rows::Close() {
  Error error = FinishWrite();
  done_ = true;
  Release();
  return error;
}

// In autocommit mode a write commits when its statement stops; resetting it early still commits,
// but its error is lost and the engine skips the write-ahead log's automatic checkpoint, which runs
// only when a step reaches the end, so the log would grow without bound.
Error Rows::FinishWrite() NO_THREAD_SAFETY_ANALYSIS {
  // Only a statement stopped half-way: stepping one that already ran to its end would run it again.
  if (done_ || stmt_ == nullptr || sqlite3_stmt_busy(stmt_) == 0 || sqlite3_stmt_readonly(stmt_) != 0) return {};
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = connection_->Step(stmt_, Context::Background());
  done_ = true;
  if (rc != SQLITE_DONE) err_ = connection_->StepError(rc, Context::Background());
  return err_;
}

void Rows::Release() NO_THREAD_SAFETY_ANALYSIS {
  if (stmt_ == nullptr) return;
  FinishWrite().IgnoreError();  // Close reports it; a dropped Rows has no one to tell
  if (owns_stmt_) {
    sqlite3_finalize(stmt_);
  } else {
    // The step's error, if any, was reported by Next already; reset only readies the statement.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  if (cache_in_use_ != nullptr) *cache_in_use_ = false;
  stmt_ = nullptr;
  cache_in_use_ = nullptr;
  if (owns_lock_) {
    owns_lock_ = false;
    connection_->mu_.Unlock();
  }
}

int Rows::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

bool Rows::IsNull(int column) const {
  return stmt_ == nullptr || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Error Rows::Read(int column, std::string& out) const {
  if (stmt_ == nullptr) return Error::New("sql: rows are closed");
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return DoesNotFit(stmt_, column, TypeName(type), "text");
  if (type == SQLITE_BLOB) {
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    out.assign(blob ? blob : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  } else {
    out.assign(ColumnText(stmt_, column));
  }
  return {};
}

Error Rows::Read(int column, std::int64_t& out) const {
  if (stmt_ == nullptr) return Error::New("sql: rows are closed");
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_INTEGER) {
    out = sqlite3_column_int64(stmt_, column);
    return {};
  }
  if (type == SQLITE_TEXT) {
    const std::string_view text = ColumnText(stmt_, column);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
      out = value;
      return {};
    }
  }
  return DoesNotFit(stmt_, column, TypeName(type), "int64");
}

Error Rows::Read(int column, double& out) const {
  if (stmt_ == nullptr) return Error::New("sql: rows are closed");
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) {
    out = sqlite3_column_double(stmt_, column);
    return {};
  }
  if (type == SQLITE_TEXT) {
    const std::string_view text = ColumnText(stmt_, column);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
      out = value;
      return {};
    }
  }
  return DoesNotFit(stmt_, column, TypeName(type), "float64");
}

Row::Row(Result<Rows> rows) {
  if (!rows.ok()) {
    err_ = rows.error();
    return;
  }
  rows_.emplace(std::move(rows).value());
  if (rows_->Next()) return;
  err_ = rows_->Err().ok() ? ErrNoRows() : rows_->Err();
  rows_->Close().IgnoreError();
  rows_.reset();
}

Error Row::Close() {
  Error error;
  if (rows_) error = rows_->Close();
  rows_.reset();
  return error;
}

}  // namespace vmledger::platform::sqlite
