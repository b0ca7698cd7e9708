#pragma once
// A SQLite connection.
//
// A Connection owns one engine handle, opened read-write (created when missing) or read-only from
// a "file:" URI in serialized mode with extended result codes. The file is opened by the first statement,
// not by Open, so a bad path shows up as that statement's error; a failed open is retried by the
// next statement. One mutex guards the handle: every statement of the process runs on it, and
// callers wait their turn. A call holds the lock for its duration, Rows/Row until closed, a
// Transaction until it ends, so a thread must not start a second statement on the connection
// while it holds one of those (it would wait for itself). Single-statement queries are prepared
// once and reused. Thread-safe; must outlive every Rows, Row, Statement and Transaction made
// from it.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sqlite/executor.h"
#include "platform/sqlite/rows.h"
#include "platform/sqlite/value.h"
#include "platform/sync/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vmledger::platform::sqlite {

class Transaction;

class Connection final : public Executor {
 public:
  enum class Access {
    kReadWriteCreate,  // read-write, the file created when missing
    kReadOnly,         // reads only; the file must exist
  };

  // Fails only on a URI the engine cannot take (one holding a NUL byte); opens nothing.
  static Result<std::unique_ptr<Connection>> Open(std::string uri, Access access = Access::kReadWriteCreate);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, Args args = {}) override
      EXCLUDES(mu_);
  Result<std::unique_ptr<Statement>> PrepareContext(const Context& ctx, std::string_view query) override
      EXCLUDES(mu_);
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, Args args = {}) override
      EXCLUDES(mu_);
  Row QueryRowContext(const Context& ctx, std::string_view query, Args args = {}) override EXCLUDES(mu_);

  // Begins a deferred transaction; it holds the connection until Commit or Rollback.
  Result<std::unique_ptr<Transaction>> BeginTx(const Context& ctx) EXCLUDES(mu_);

  // Runs "select 1".
  Error Ping() EXCLUDES(mu_);

  // Closes the engine handle; later statements fail with "sql: database is closed".
  Error Close() EXCLUDES(mu_);

  // The URI the connection was opened from.
  const std::string& uri() const { return uri_; }

 private:
  friend class Rows;
  friend class Statement;
  friend class Transaction;

  struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
  struct CachedStmt {
    StmtPtr stmt;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Connection(std::string uri, Access access);

  // All of these expect the lock held.
  Error EnsureOpen() REQUIRES(mu_);
  Result<ExecResult> ExecLocked(const Context& ctx, std::string_view query, Args args) REQUIRES(mu_);
  Result<StmtPtr> PrepareOne(std::string_view query) REQUIRES(mu_);
  // The cached statement for `query` (marked in use), or a fresh one when that is busy.
  Result<Rows> QueryLocked(const Context& ctx, std::string_view query, Args args, bool owns_lock)
      REQUIRES(mu_);
  Result<Rows> QueryStatement(const Context& ctx, sqlite3_stmt* stmt, bool owns_stmt, bool* cache_in_use,
                              Args args, bool owns_lock) REQUIRES(mu_);
  // Runs one statement without arguments or rows from the statement cache, under no deadline.
  Error ExecCachedLocked(std::string_view statement) REQUIRES(mu_);
  Error Bind(sqlite3_stmt* stmt, Args args) REQUIRES(mu_);
  // sqlite3_step under `ctx`; an interrupted step of a cancelled context gives "context canceled".
  int Step(sqlite3_stmt* stmt, const Context& ctx) REQUIRES(mu_);
  Error StepError(int code, const Context& ctx) REQUIRES(mu_);

  static int OnProgress(void* self);

  const std::string uri_;
  const Access access_;
  sync::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  bool closed_ GUARDED_BY(mu_) = false;
  // The context of the statement being stepped, polled by OnProgress.
  const Context* running_ GUARDED_BY(mu_) = nullptr;
  std::unordered_map<std::string, CachedStmt, TextHash, std::equal_to<>> cache_ GUARDED_BY(mu_);
};

// A deferred transaction holding the connection. Ending it (Commit, Rollback or destruction,
// which rolls back) releases the connection. Not thread-safe.
class Transaction final : public Executor {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() override;

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, Args args = {}) override;
  Result<std::unique_ptr<Statement>> PrepareContext(const Context& ctx, std::string_view query) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, Args args = {}) override;
  Row QueryRowContext(const Context& ctx, std::string_view query, Args args = {}) override;

  // Runs one statement without arguments or rows (SAVEPOINT, RELEASE, ROLLBACK TO), prepared
  // once for the life of the connection, for the few fixed statements run over and over.
  Error ExecCached(std::string_view statement);

  // Each ends the transaction, whatever the outcome; later calls fail.
  Error Commit();
  Error Rollback();

  // False once the transaction has ended, including when the engine rolled it back by itself
  // after a failed statement (RAISE(ROLLBACK), some I/O and out-of-memory errors): its earlier
  // statements are then undone, and Commit or Rollback only release the connection.
  bool Open() const;

 private:
  friend class Connection;
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Error End(std::string_view statement);

  Connection* connection_;  // null once ended
};

// A statement prepared once for repeated runs. Made by PrepareContext; must not outlive its
// connection, nor its transaction when made in one. Not thread-safe.
class Statement final {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<ExecResult> ExecContext(const Context& ctx, Args args = {});
  Result<Rows> QueryContext(const Context& ctx, Args args = {});
  Row QueryRowContext(const Context& ctx, Args args = {});

 private:
  friend class Connection;
  friend class Transaction;
  Statement(Connection* connection, sqlite3_stmt* stmt, bool in_transaction)
      : connection_(connection), stmt_(stmt), in_transaction_(in_transaction) {}

  Connection* connection_;
  sqlite3_stmt* stmt_;
  bool in_transaction_;  // the transaction holds the lock already
};

}  // namespace vmledger::platform::sqlite
