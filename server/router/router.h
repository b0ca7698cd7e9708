#pragma once
// The service's root handler: a ServeMux with these routes, wrapped in the request logging.
//   "/assets/"              the embedded assets, with the cache policy of the build version
//   "/"                     the home page, for every path nothing else takes
//   "/api/event/vm/create"  the event intake
//   "/api/event/vm/update"  the update echo
//   "/api/cloudevents"      the CloudEvents intake (binary, structured and batched mode)
//   "/api/inventory", "/api/inventory/", "/api/events", "/api/events/"   the read API
//   "/ledger", "/ledger/rows"                                            the ledger page
//   "/api/", "/api/event"   404 in JSON for a path below "/api/" that nothing else takes
//   "/api", "/api/event/"   the home page, as for every other path
// With Operations, three more routes, the HTTP series (server/middleware/http_metrics.h) and the
// access control of route_access.h:
//   "/metrics"              the registry's exposition
//   "/healthz"              liveness
//   "/readyz"               readiness, by Operations::ready
// The returned handler owns the Handler it builds and is safe to call from any thread; the
// logger, the database and everything Operations points to must outlive it.

#include <functional>
#include <string>

#include "internal/metrics/metrics.h"
#include "log/log.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/metrics/registry.h"
#include "server/router/route_access.h"

namespace vmledger::db {
class Database;
}

namespace vmledger::server::router {

platform::http::AsyncHandler New(log::Logger& logger, db::Database& database, std::string build_time,
                                 std::string sha1ver, std::string runtime_version);

struct Operations {
  // Rendered at "/metrics"; the HTTP series are registered on it here, so it must not be shared
  // with other threads yet.
  platform::metrics::Registry& registry;
  // "/readyz" answers 503 with its error's text while it reports one.
  std::function<platform::Error()> ready;
  // Outcomes of "/api/event/vm/create"; null counts nothing.
  const metrics::Intake* vm_create = nullptr;
  // Outcomes of "/api/cloudevents"; null counts nothing.
  const metrics::Intake* cloudevents = nullptr;
  // Kinds of the events "/api/cloudevents" accepts; null counts nothing.
  const metrics::EventKinds* cloudevent_kinds = nullptr;
  // Who may use which route (route_access.h); open on both sides unless set.
  middleware::AccessCredentials access = {};
};

// Errors: the HTTP series are on the registry already.
platform::Result<platform::http::AsyncHandler> New(log::Logger& logger, db::Database& database,
                                                   std::string build_time, std::string sha1ver,
                                                   std::string runtime_version, Operations ops);

}  // namespace vmledger::server::router
