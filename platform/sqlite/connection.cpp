#include "platform/sqlite/connection.h"

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <utility>

#include "platform/sqlite/error.h"

namespace vmledger::platform::sqlite {
namespace {

// How many virtual-machine instructions run between two looks at the context. Small enough to
// stop a long scan within microseconds, large enough to cost nothing on short statements.
constexpr int kProgressInstructions = 1000;

// Statements beyond this many are prepared per call instead of cached, so generated query texts
// cannot grow the cache without bound.
constexpr size_t kMaxCachedStatements = 64;

const Error& ErrClosed() {
  static const Error kClosed = Error::New("sql: database is closed");
  return kClosed;
}

const Error& ErrTxDone() {
  static const Error kDone = Error::New("sql: transaction has already been committed or rolled back");
  return kDone;
}

Error ArgumentCountError(int expected, size_t given) {
  return Error::New("sql: expected " + std::to_string(expected) + " arguments, got " + std::to_string(given));
}

// SQLite counts every allocation for sqlite3_memory_used() under one process-wide mutex, which
// every connection's statements then take; nothing here reads the count. The setting only takes
// before the library's first initialisation (a later call fails and changes nothing).
void SwitchOffMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

void Connection::StmtDeleter::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Result<std::unique_ptr<Connection>> Connection::Open(std::string uri, Access access) {
  SwitchOffMemoryStatistics();
  if (uri.find('\0') != std::string::npos) return Error::New("sqlite: file name holds a NUL byte");
  return std::unique_ptr<Connection>(new Connection(std::move(uri), access));
}

Connection::Connection(std::string uri, Access access) : uri_(std::move(uri)), access_(access) {}

Connection::~Connection() { Close().IgnoreError(); }  // close_v2 never fails

Error Connection::EnsureOpen() {
  if (closed_) return ErrClosed();
  if (db_ != nullptr) return {};
  sqlite3* db = nullptr;
  const int mode = access_ == Access::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(uri_.c_str(), &db, SQLITE_OPEN_URI | mode | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error error = ErrorFromCode(rc, db);
    sqlite3_close_v2(db);  // a failed open still allocates a handle (or leaves it null)
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_progress_handler(db, kProgressInstructions, &Connection::OnProgress, this);
  db_ = db;
  return {};
}

// Runs inside sqlite3_step on the thread that holds the lock.
int Connection::OnProgress(void* self) NO_THREAD_SAFETY_ANALYSIS {
  const Context* ctx = static_cast<Connection*>(self)->running_;
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

int Connection::Step(sqlite3_stmt* stmt, const Context& ctx) {
  running_ = &ctx;
  const int rc = sqlite3_step(stmt);
  running_ = nullptr;
  return rc;
}

Error Connection::StepError(int code, const Context& ctx) {
  if (code == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  return ErrorFromCode(code, db_);
}

Error Connection::Bind(sqlite3_stmt* stmt, Args args) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(expected) != args.size()) return ArgumentCountError(expected, args.size());
  for (int i = 0; i < expected; ++i) {
    const Value& v = args[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i + 1, *d);
    } else {
      const std::string_view text = std::get<std::string_view>(v);
      // An empty text is still a text, not NULL: hand the engine a valid pointer.
      rc = sqlite3_bind_text64(stmt, i + 1, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return ErrorFromCode(rc, db_);
  }
  return {};
}

Result<ExecResult> Connection::ExecLocked(const Context& ctx, std::string_view query, Args args) {
  if (ctx.Done()) return ctx.Err();
  if (Error e = EnsureOpen()) return e;
  ExecResult result;
  const char* next = query.data();
  const char* const end = query.data() + query.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &raw, &tail);
    if (rc != SQLITE_OK) return ErrorFromCode(rc, db_);
    if (tail == next) break;
    next = tail;
    if (raw == nullptr) continue;  // only white space or a comment
    const StmtPtr stmt(raw);
    const auto count = static_cast<size_t>(sqlite3_bind_parameter_count(raw));
    if (count > args.size()) return ArgumentCountError(static_cast<int>(count), args.size());
    if (Error e = Bind(raw, args.first(count))) return e;
    args = args.subspan(count);
    int step = SQLITE_ROW;
    while (step == SQLITE_ROW) step = Step(raw, ctx);
    if (step != SQLITE_DONE) return StepError(step, ctx);
    result.rows_affected += sqlite3_changes64(db_);
  }
  if (!args.empty()) return Error::New("sql: " + std::to_string(args.size()) + " arguments left unused");
  result.last_insert_id = sqlite3_last_insert_rowid(db_);
  return result;
}

Result<Connection::StmtPtr> Connection::PrepareOne(std::string_view query) {
  if (Error e = EnsureOpen()) return e;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, query.data(), static_cast<int>(query.size()), SQLITE_PREPARE_PERSISTENT,
                                    &raw, &tail);
  if (rc != SQLITE_OK) return ErrorFromCode(rc, db_);
  StmtPtr stmt(raw);
  if (stmt == nullptr) return Error::New("sql: no statement in query");
  // Only white space and comments may follow the one statement.
  const char* const end = query.data() + query.size();
  while (tail < end) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, &next) != SQLITE_OK || extra != nullptr) {
      sqlite3_finalize(extra);
      return Error::New("sql: a query must hold exactly one statement");
    }
    if (next == tail) break;
    tail = next;
  }
  return stmt;
}

Result<Rows> Connection::QueryStatement(const Context& ctx, sqlite3_stmt* stmt, bool owns_stmt, bool* cache_in_use,
                                        Args args, bool owns_lock) {
  Rows rows(this, stmt, owns_stmt, cache_in_use, owns_lock, ctx);
  if (Error e = Bind(stmt, args)) {
    rows.owns_lock_ = false;  // the caller still holds the lock and releases it itself
    return e;
  }
  return rows;
}

Result<Rows> Connection::QueryLocked(const Context& ctx, std::string_view query, Args args, bool owns_lock) {
  if (ctx.Done()) return ctx.Err();
  if (Error e = EnsureOpen()) return e;
  auto it = cache_.find(query);
  if (it == cache_.end() && cache_.size() < kMaxCachedStatements) {
    auto stmt = PrepareOne(query);
    if (!stmt.ok()) return stmt.error();
    it = cache_.emplace(std::string(query), CachedStmt{std::move(stmt).value()}).first;
  }
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return QueryStatement(ctx, it->second.stmt.get(), false, &it->second.in_use, args, owns_lock);
  }
  // The cached statement is busy (a transaction runs the same query again) or the cache is full.
  auto stmt = PrepareOne(query);
  if (!stmt.ok()) return stmt.error();
  return QueryStatement(ctx, stmt->release(), true, nullptr, args, owns_lock);
}

Error Connection::ExecCachedLocked(std::string_view statement) {
  auto rows = QueryLocked(Context::Background(), statement, {}, false);
  if (!rows.ok()) return rows.error();
  rows->Next();  // no rows: this runs it to its end
  Error error = rows->Err();
  Error closed = rows->Close();
  return error ? error : closed;
}

Result<ExecResult> Connection::ExecContext(const Context& ctx, std::string_view query, Args args) {
  sync::MutexLock lock(mu_);
  return ExecLocked(ctx, query, args);
}

Result<std::unique_ptr<Statement>> Connection::PrepareContext(const Context& ctx, std::string_view query) {
  sync::MutexLock lock(mu_);
  if (ctx.Done()) return ctx.Err();
  auto stmt = PrepareOne(query);
  if (!stmt.ok()) return stmt.error();
  return std::unique_ptr<Statement>(new Statement(this, stmt->release(), false));
}

// On success the lock passes to the rows, which release it when closed.
Result<Rows> Connection::QueryContext(const Context& ctx, std::string_view query, Args args)
    NO_THREAD_SAFETY_ANALYSIS {
  mu_.Lock();
  Result<Rows> rows = QueryLocked(ctx, query, args, true);
  if (!rows.ok()) mu_.Unlock();
  return rows;
}

Row Connection::QueryRowContext(const Context& ctx, std::string_view query, Args args) {
  return Row(QueryContext(ctx, query, args));
}

// On success the lock passes to the transaction, which releases it when it ends.
Result<std::unique_ptr<Transaction>> Connection::BeginTx(const Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  mu_.Lock();
  Error begun = ctx.Done() ? ctx.Err() : EnsureOpen();
  if (begun.ok()) begun = ExecCachedLocked("BEGIN");
  if (begun) {
    mu_.Unlock();
    return begun;
  }
  return std::unique_ptr<Transaction>(new Transaction(this));
}

Error Connection::Ping() {
  auto result = ExecContext(Context::Background(), "select 1");
  return result.ok() ? Error() : result.error();
}

Error Connection::Close() {
  sync::MutexLock lock(mu_);
  cache_.clear();
  closed_ = true;
  if (db_ == nullptr) return {};
  // close_v2 defers the close until Statements still alive are finalized, so it cannot fail busy.
  const int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  return rc == SQLITE_OK ? Error() : ErrorFromCode(rc, nullptr);
}

// --- Transaction: runs on the lock it took in BeginTx. ---

Transaction::~Transaction() {
  if (connection_ != nullptr) Rollback().IgnoreError();  // nothing to report to at destruction
}

Result<ExecResult> Transaction::ExecContext(const Context& ctx, std::string_view query, Args args)
    NO_THREAD_SAFETY_ANALYSIS {
  if (connection_ == nullptr) return ErrTxDone();
  return connection_->ExecLocked(ctx, query, args);
}

Result<std::unique_ptr<Statement>> Transaction::PrepareContext(const Context& ctx, std::string_view query)
    NO_THREAD_SAFETY_ANALYSIS {
  if (connection_ == nullptr) return ErrTxDone();
  if (ctx.Done()) return ctx.Err();
  auto stmt = connection_->PrepareOne(query);
  if (!stmt.ok()) return stmt.error();
  return std::unique_ptr<Statement>(new Statement(connection_, stmt->release(), true));
}

Result<Rows> Transaction::QueryContext(const Context& ctx, std::string_view query, Args args)
    NO_THREAD_SAFETY_ANALYSIS {
  if (connection_ == nullptr) return ErrTxDone();
  return connection_->QueryLocked(ctx, query, args, false);
}

Row Transaction::QueryRowContext(const Context& ctx, std::string_view query, Args args) {
  return Row(QueryContext(ctx, query, args));
}

bool Transaction::Open() const NO_THREAD_SAFETY_ANALYSIS {
  return connection_ != nullptr && sqlite3_get_autocommit(connection_->db_) == 0;
}

Error Transaction::ExecCached(std::string_view statement) NO_THREAD_SAFETY_ANALYSIS {
  if (connection_ == nullptr) return ErrTxDone();
  return connection_->ExecCachedLocked(statement);
}

Error Transaction::Commit() { return End("COMMIT"); }
Error Transaction::Rollback() { return End("ROLLBACK"); }

Error Transaction::End(std::string_view statement) NO_THREAD_SAFETY_ANALYSIS {
  if (connection_ == nullptr) return ErrTxDone();
  Connection* connection = std::exchange(connection_, nullptr);
  Error error = connection->ExecCachedLocked(statement);
  // A failed COMMIT can leave the transaction open; roll it back so the connection is clean.
  if (error && sqlite3_get_autocommit(connection->db_) == 0) {
    connection->ExecCachedLocked("ROLLBACK").IgnoreError();
  }
  connection->mu_.Unlock();
  return error;
}

// --- Statement ---

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Runs on the lock that QueryContext hands to the rows.
Result<ExecResult> Statement::ExecContext(const Context& ctx, Args args) NO_THREAD_SAFETY_ANALYSIS {
  auto rows = QueryContext(ctx, args);
  if (!rows.ok()) return rows.error();
  sqlite3* db = sqlite3_db_handle(stmt_);
  int step = SQLITE_ROW;
  // Stepped here rather than through Rows::Next, so the counts are read before the lock goes.
  while (step == SQLITE_ROW) step = connection_->Step(stmt_, ctx);
  Result<ExecResult> result = step == SQLITE_DONE
                                  ? Result<ExecResult>(ExecResult{sqlite3_last_insert_rowid(db), sqlite3_changes64(db)})
                                  : Result<ExecResult>(connection_->StepError(step, ctx));
  rows->Close().IgnoreError();  // the statement ran to its end above: nothing left to report
  return result;
}

Result<Rows> Statement::QueryContext(const Context& ctx, Args args) NO_THREAD_SAFETY_ANALYSIS {
  if (!in_transaction_) connection_->mu_.Lock();
  Result<Rows> rows = ctx.Done()               ? Result<Rows>(ctx.Err())
                      : connection_->closed_ ? Result<Rows>(ErrClosed())
                                             : connection_->QueryStatement(ctx, stmt_, false, nullptr, args,
                                                                           !in_transaction_);
  // On success the rows own the lock; otherwise it is still ours.
  if (!rows.ok() && !in_transaction_) connection_->mu_.Unlock();
  return rows;
}

Row Statement::QueryRowContext(const Context& ctx, Args args) { return Row(QueryContext(ctx, args)); }

}  // namespace vmledger::platform::sqlite
