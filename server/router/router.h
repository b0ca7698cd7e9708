#pragma once
// The service's root handler: a ServeMux with the four routes, wrapped in the request logging.
//   "/assets/"              the embedded assets, with the cache policy of the build version
//   "/"                     the home page, for every path nothing else takes
//   "/api/event/vm/create"  the event intake
//   "/api/event/vm/update"  the update echo
// The returned handler owns the Handler it builds and is safe to call from any thread; the
// logger and the database must outlive it.

#include <string>

#include "log/log.h"
#include "platform/http/http.h"

namespace vmledger::db {
class Database;
}

namespace vmledger::server::router {

platform::http::AsyncHandler New(log::Logger& logger, db::Database& database, std::string build_time,
                            std::string sha1ver, std::string runtime_version);

}  // namespace vmledger::server::router
