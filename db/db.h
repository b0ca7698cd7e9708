#pragma once
// The service's storage: one SQLite database file, written through one connection and read
// through a second one.
//
// New opens and configures the file on the first connection and checks that it answers; the
// Database it returns lives for the whole process and is shared by every thread. Migrate brings
// the schema up to date once at start-up, on the first connection, before anything else uses it;
// OpenReadConnection then opens the second connection. Every change goes through the Writer,
// whose thread commits on the first connection; ReadQueries read on the second, so a listing
// does not hold up the writes (the file is in write-ahead-log mode: readers see the last commit
// and never block the writer).

#include <memory>
#include <string>
#include <string_view>

#include "db/group_writer.h"
#include "db/queries/db.h"
#include "db/writer.h"
#include "log/log.h"
#include "platform/error/error.h"
#include "platform/sqlite/connection.h"

namespace vmledger::db {

class Database {
 public:
  virtual ~Database() = default;

  // Ends the use of the database: logs "Shutting database", then closes the connection.
  virtual platform::Error Close() = 0;
  // The write connection, the one the migrations run on (the object itself, not a copy).
  virtual platform::sqlite::Connection& DB() = 0;
  virtual log::Logger& Logger() = 0;
  // Queries straight on the write connection, outside the Writer.
  virtual queries::Queries& Queries() = 0;
  // Every change to the database goes through here.
  virtual db::Writer& Writer() = 0;
  // Queries for reads that must not hold up the writer (listings, the read API).
  virtual queries::Queries& ReadQueries() = 0;
  // Opens the read connection with the same settings as the first, once, after the migrations
  // and before the server and the scheduler start; until then ReadQueries reads on the write
  // connection. A setting that fails is logged as New logs it, and returned.
  virtual platform::Error OpenReadConnection() = 0;
  // Copies every committed page from the write-ahead log into the database file and truncates the
  // log, so that the file alone holds the data (a copy of it, a backup). For the orderly stop,
  // after the Writer has stopped. Errors: the engine's, e.g. when a reader still holds a snapshot;
  // the log then stays and is replayed by the next open, so nothing is lost.
  virtual platform::Error Checkpoint() = 0;
};

class LocalDB final : public Database {
 public:
  LocalDB(log::Logger& logger, std::unique_ptr<platform::sqlite::Connection> db)
      : logger_(logger),
        db_(std::move(db)),
        queries_(queries::New(*db_)),
        read_queries_(queries_),
        writer_(*db_, [&logger](std::string_view cause) {
          logger.Error("database writer: a completion failed", "error", cause);
        }) {}
  LocalDB(const LocalDB&) = delete;
  LocalDB& operator=(const LocalDB&) = delete;
  // Stops the writer (committing what it holds) before the connections close.
  ~LocalDB() override = default;

  platform::Error Close() override;
  platform::sqlite::Connection& DB() override { return *db_; }
  log::Logger& Logger() override { return logger_; }
  queries::Queries& Queries() override { return queries_; }
  db::Writer& Writer() override { return writer_; }
  queries::Queries& ReadQueries() override { return read_queries_; }
  platform::Error OpenReadConnection() override;
  platform::Error Checkpoint() override;

  // The read connection; the write connection until OpenReadConnection succeeded.
  platform::sqlite::Connection& ReadDB() { return reader_ ? *reader_ : *db_; }

 private:
  log::Logger& logger_;  // shared, must outlive this
  const std::unique_ptr<platform::sqlite::Connection> db_;
  std::unique_ptr<platform::sqlite::Connection> reader_;  // set once, before other threads read
  queries::Queries queries_;
  queries::Queries read_queries_;
  GroupWriter writer_;  // last: its thread stops before anything above goes
};

// Opens the database file at `path` (created when missing), applies the connection settings
// and pings it. Failures are logged on `logger` as they happen (the ping's is not) and returned.
platform::Result<std::unique_ptr<Database>> New(log::Logger& logger, std::string_view path);

// The open-and-configure part of New, without the ping.
platform::Result<std::unique_ptr<LocalDB>> newLocalDB(log::Logger& logger, std::string_view path);

// The "file:" URI naming `path`. The URI's own characters "?", "#" and "%" are percent-encoded
// so that the file opened is the one named; every other byte is kept.
std::string FileURI(std::string_view path);

// Applies the pending migrations, printing the runner's console lines through the plain logger.
// Returns only on success: on failure it writes the error's text to standard error and ends the
// process with status 2.
platform::Error Migrate(Database& db);

// Migrate's work without the exit: the runner's error, or none.
platform::Error RunMigrations(Database& db);

}  // namespace vmledger::db
