#include "db/db.h"

#include <array>

namespace vmledger::db {
namespace {

// Connection settings, in the order they are applied. The first one opens the file.
constexpr std::array<std::string_view, 6> kPragmas = {
    "PRAGMA journal_mode = WAL;",      "PRAGMA busy_timeout = 5000;",  "PRAGMA synchronous = NORMAL;",
    "PRAGMA cache_size = 1000000000;", "PRAGMA foreign_keys = true;", "PRAGMA temp_store = MEMORY;",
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

platform::Result<std::unique_ptr<LocalDB>> newLocalDB(log::Logger& logger, std::string_view path) {
  auto connection = platform::sqlite::Connection::Open(FileURI(path));
  if (!connection.ok()) {
    logger.Error("can't open database connection", "error", connection.error());
    return connection.error();
  }
  const auto background = platform::Context::Background();
  for (std::string_view pragma : kPragmas) {
    auto done = (*connection)->ExecContext(background, pragma);
    if (!done.ok()) {
      logger.Error("failed to execute pragma statement", "stmt", pragma, "error", done.error());
      return done.error();
    }
  }
  return std::make_unique<LocalDB>(logger, std::move(connection).value());
}

platform::Result<std::unique_ptr<Database>> New(log::Logger& logger, std::string_view path) {
  auto local = newLocalDB(logger, path);
  if (!local.ok()) return local.error();
  if (platform::Error e = (*local)->DB().Ping()) return e;
  return std::unique_ptr<Database>(std::move(local).value());
}

platform::Error LocalDB::Close() {
  logger_.Info("Shutting database");
  return db_->Close();
}

}  // namespace vmledger::db
