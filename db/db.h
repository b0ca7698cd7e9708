#pragma once
// The service's storage: one SQLite database file on one connection.
//
// New opens and configures the file and checks that it answers; the Database it returns lives
// for the whole process and is shared by every thread (the connection serialises statements).
// Migrate brings the schema up to date once at start-up, before anything else uses it.

#include <memory>
#include <string>
#include <string_view>

#include "db/queries/db.h"
#include "db/serial_writer.h"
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
  // The one connection everything runs on (the object itself, not a copy).
  virtual platform::sqlite::Connection& DB() = 0;
  virtual log::Logger& Logger() = 0;
  virtual queries::Queries& Queries() = 0;
  // Every change to the database goes through here.
  virtual db::Writer& Writer() = 0;
  // Queries for reads that must not hold up the writer (listings, the read API).
  virtual queries::Queries& ReadQueries() = 0;
};

class LocalDB final : public Database {
 public:
  LocalDB(log::Logger& logger, std::unique_ptr<platform::sqlite::Connection> db)
      : logger_(logger), db_(std::move(db)), queries_(queries::New(*db_)), writer_(*db_) {}
  LocalDB(const LocalDB&) = delete;
  LocalDB& operator=(const LocalDB&) = delete;
  ~LocalDB() override = default;

  platform::Error Close() override;
  platform::sqlite::Connection& DB() override { return *db_; }
  log::Logger& Logger() override { return logger_; }
  queries::Queries& Queries() override { return queries_; }
  db::Writer& Writer() override { return writer_; }
  queries::Queries& ReadQueries() override { return queries_; }

 private:
  log::Logger& logger_;  // shared, must outlive this
  const std::unique_ptr<platform::sqlite::Connection> db_;
  queries::Queries queries_;
  SerialWriter writer_;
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
