#include "db/db.h"

#include <array>
#include <cstdint>

namespace vmledger::db {
namespace {

using Pragmas = std::array<std::string_view, 6>;

// Connection settings, in the order they are applied. The first one opens the file.
constexpr Pragmas kPragmas = {
    "PRAGMA journal_mode = WAL;",      "PRAGMA busy_timeout = 5000;",  "PRAGMA synchronous = NORMAL;",
    "PRAGMA cache_size = 1000000000;", "PRAGMA foreign_keys = true;", "PRAGMA temp_store = MEMORY;",
};

// The read connection's: the same, but with a page cache of at most 8 MiB (a negative size is
// in KiB). The file's pages stay in the operating system's cache anyway, and an unbounded cache
// beside the writer's would hold every page a listing ever read a second time.
constexpr Pragmas kReadPragmas = {
    "PRAGMA journal_mode = WAL;", "PRAGMA busy_timeout = 5000;",  "PRAGMA synchronous = NORMAL;",
    "PRAGMA cache_size = -8192;", "PRAGMA foreign_keys = true;", "PRAGMA temp_store = MEMORY;",
};

}  // namespace

std::string FileURI(std::string_view path) {
  std::string uri = "file:";
  for (const char c : path) {
    switch (c) {
      case '?': uri += "%3f"; break;
      case '#': uri += "%23"; break;
      case '%': uri += "%25"; break;
      default: uri += c;
    }
  }
  return uri;
}

namespace {

using platform::sqlite::Connection;

// A connection to `uri` with every setting applied, in order; the first one opens the file.
platform::Result<std::unique_ptr<Connection>> OpenConfigured(log::Logger& logger, std::string uri,
                                                            Connection::Access access, const Pragmas& pragmas) {
  auto connection = Connection::Open(std::move(uri), access);
  if (!connection.ok()) {
    logger.Error("can't open database connection", "error", connection.error());
    return connection.error();
  }
  const auto background = platform::Context::Background();
  for (std::string_view pragma : pragmas) {
    auto done = (*connection)->ExecContext(background, pragma);
    if (!done.ok()) {
      logger.Error("failed to execute pragma statement", "stmt", pragma, "error", done.error());
      return done.error();
    }
  }
  return connection;
}

}  // namespace

platform::Result<std::unique_ptr<LocalDB>> newLocalDB(log::Logger& logger, std::string_view path) {
  auto connection = OpenConfigured(logger, FileURI(path), Connection::Access::kReadWriteCreate, kPragmas);
  if (!connection.ok()) return connection.error();
  return std::make_unique<LocalDB>(logger, std::move(connection).value());
}

platform::Error LocalDB::OpenReadConnection() {
  // Read-only: every change has to come through the writer.
  auto connection = OpenConfigured(logger_, db_->uri(), Connection::Access::kReadOnly, kReadPragmas);
  if (!connection.ok()) return connection.error();
  reader_ = std::move(connection).value();
  read_queries_ = queries::New(*reader_);
  return {};
}

platform::Result<std::unique_ptr<Database>> New(log::Logger& logger, std::string_view path) {
  auto local = newLocalDB(logger, path);
  if (!local.ok()) return local.error();
  if (platform::Error e = (*local)->DB().Ping()) return e;
  return std::unique_ptr<Database>(std::move(local).value());
}

platform::Error LocalDB::Checkpoint() {
  // The pragma reports a checkpoint that readers kept from finishing in its first column, not as
  // an error.
  platform::sqlite::Row row = db_->QueryRowContext(platform::Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)");
  std::int64_t busy = 0;
  if (platform::Error e = row.Read(0, busy)) return e;
  if (busy != 0) return platform::Error::New("checkpoint incomplete: the database is busy");
  return {};
}

platform::Error LocalDB::Close() {
  logger_.Info("Shutting database");
  writer_.Stop();  // what it holds is committed first; later writes fail
  if (reader_) reader_->Close().IgnoreError();  // close_v2 never fails
  return db_->Close();
}

}  // namespace vmledger::db
