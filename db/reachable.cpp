#include "db/reachable.h"

#include <string>

#include "db/db.h"
#include "platform/sqlite/connection.h"

namespace vmledger::db {

platform::Error CheckReachable(std::string_view path) {
  // FileURI escapes the path's own "?", so the parameter below is the only one.
  auto connection = platform::sqlite::Connection::Open(FileURI(path) + "?mode=ro");
  if (!connection) return connection.error();
  const auto background = platform::Context::Background();
  platform::sqlite::Row row = (*connection)->QueryRowContext(background, "SELECT count(*) FROM sqlite_schema");
  platform::Error error = row.Err();
  if (error.ok()) error = row.Close();
  platform::Error closed = (*connection)->Close();
  return error ? error : closed;
}

}  // namespace vmledger::db
