/*
 * Builds the service's root request handler as nested handlers: request logging outermost, then,
 * when operations are given, metrics and access control, and the route table innermost. Both
 * overloads of New render the home page once, store it with the build values in one shared handler
 * object and give that to ServiceRoutes, which registers the routes common to both. The route
 * closures share ownership of the objects they call, so these live as long as the returned
 * handler. Routes are added while the mux is still mutable; requests reach it through a pointer to
 * const.
 */
#include "server/router/router.h"

#include <cassert>
#include <memory>
#include <optional>

#include "assets/assets.h"
#include "platform/http/file_server.h"
#include "platform/http/serve_mux.h"
#include "server/handler/api_not_found.h"
#include "server/handler/handler.h"
#include "server/handler/operations.h"
#include "server/middleware/http_metrics.h"
#include "server/handler/ledger_page.h"
#include "server/handler/read_api.h"
#include "server/middleware/middleware.h"

namespace vmledger::server::router {
namespace {

namespace http = platform::http;

// The script keeps its release in its file name, so its extension says nothing about its type.
std::string_view AssetType(std::string_view tree_path) {
  return tree_path.starts_with("assets/js/") ? "text/javascript; charset=utf-8" : "";
}

// The patterns are fixed and distinct, so registering cannot fail.
void MustHandle(http::ServeMux& mux, std::string pattern, http::AsyncHandler handler) {
  // Handle is called outside the assert because NDEBUG removes an assert with its argument, and
  // the route must still be registered then.
  const platform::Error e = mux.Handle(std::move(pattern), std::move(handler));
  assert(e.ok());
  e.IgnoreError();
}

// Takes the handlers that answer before they return. A lambda with two parameters selects this
// overload, one that also takes a Done selects the other, so the mux stores a single kind.
void MustHandle(http::ServeMux& mux, std::string pattern, http::Handler handler) {
  MustHandle(mux, std::move(pattern), http::ToAsync(std::move(handler)));
}

// The result stays non-const so that New can add the operations routes to the same mux before it
// serves.
std::shared_ptr<http::ServeMux> ServiceRoutes(std::shared_ptr<const handler::Handler> h) {
  auto mux = std::make_shared<http::ServeMux>();
  MustHandle(*mux, "/assets/",
             middleware::CacheMiddleware(http::FileServer(assets::Files(), {.content_type = AssetType})));
  MustHandle(*mux, "/", [h](http::ResponseWriter& w, const http::Request& r) { h->Home(w, r); });
  // Below "/api/" a path no endpoint takes is refused in JSON; below "/api/event/", and at "/api"
  // itself, the home page stays the answer.
  MustHandle(*mux, "/api/", handler::ApiNotFound);
  MustHandle(*mux, "/api/event", handler::ApiNotFound);
  MustHandle(*mux, "/api", [h](http::ResponseWriter& w, const http::Request& r) { h->Home(w, r); });
  // With these patterns "/api/event/vm/create" reaches the intake, "/api/event/vm/other" falls
  // back to the home page here, and "/api/other" gets the JSON refusal.
  MustHandle(*mux, "/api/event/", [h](http::ResponseWriter& w, const http::Request& r) { h->Home(w, r); });
  // The completion callback is handed on, so the request ends when VmCreate calls it and not when
  // this lambda returns.
  MustHandle(*mux, "/api/event/vm/create", [h](http::ResponseWriter& w, const http::Request& r, http::Done done) {
    h->VmCreate(w, r, std::move(done));
  });
  MustHandle(*mux, "/api/event/vm/update",
             [h](http::ResponseWriter& w, const http::Request& r) { h->VmUpdate(w, r); });
  MustHandle(*mux, "/api/cloudevents", [h](http::ResponseWriter& w, const http::Request& r, http::Done done) {
    h->CloudEvents(w, r, std::move(done));
  });

  // One read API object serves the six routes below; after this function returns, only their
  // lambdas keep it alive.
  auto api = std::make_shared<const handler::ReadApi>(handler::ReadApi{.Logger = h->Logger, .Database = h->Database});
  MustHandle(*mux, "/api/inventory", [api](http::ResponseWriter& w, const http::Request& r) { api->Inventory(w, r); });
  MustHandle(*mux, "/api/inventory.csv",
             [api](http::ResponseWriter& w, const http::Request& r) { api->InventoryCsv(w, r); });
  // The trailing slash makes this the pattern for paths below the list, while "/api/inventory"
  // alone names the list.
  MustHandle(*mux, "/api/inventory/",
             [api](http::ResponseWriter& w, const http::Request& r) { api->InventoryItem(w, r); });
  MustHandle(*mux, "/api/events", [api](http::ResponseWriter& w, const http::Request& r) { api->Events(w, r); });
  MustHandle(*mux, "/api/openapi.json",
             [api](http::ResponseWriter& w, const http::Request& r) { api->OpenApi(w, r); });
  MustHandle(*mux, "/api/events/", [api](http::ResponseWriter& w, const http::Request& r) { api->EventsItem(w, r); });

  auto ledger = std::make_shared<const handler::LedgerPage>(
      handler::LedgerPage{.Logger = h->Logger, .Database = h->Database});
  MustHandle(*mux, "/ledger", [ledger](http::ResponseWriter& w, const http::Request& r) { ledger->Page(w, r); });
  MustHandle(*mux, "/ledger/rows", [ledger](http::ResponseWriter& w, const http::Request& r) { ledger->Rows(w, r); });
  MustHandle(*mux, "/ledger/history/",
             [ledger](http::ResponseWriter& w, const http::Request& r) { ledger->History(w, r); });
  return mux;
}

// The middleware sits behind a shared pointer so that copies of the returned handler, such as the
// one WithRouter makes, use the same object.
http::AsyncHandler Logged(log::Logger& logger, http::AsyncHandler inner) {
  auto logging = std::make_shared<const middleware::LoggingMiddleware>(
      middleware::NewLoggingMiddleware(logger, std::move(inner)));
  return [logging](http::ResponseWriter& w, const http::Request& r, http::Done done) {
    logging->ServeHTTP(w, r, std::move(done));
  };
}

}  // namespace

http::AsyncHandler New(log::Logger& logger, db::Database& database, std::string build_time, std::string sha1ver,
                       std::string runtime_version) {
  // Rendering must come before the handler is built, since the three strings it reads are moved
  // from there.
  auto home_page = handler::RenderHomePage(build_time, sha1ver, runtime_version);
  auto h = std::make_shared<const handler::Handler>(handler::Handler{
      .Logger = logger,
      .Database = database,
      .BuildTime = std::move(build_time),
      .SHA1Ver = std::move(sha1ver),
      .RuntimeVersion = std::move(runtime_version),
      .HomePage = std::move(home_page),
  });
  std::shared_ptr<const http::ServeMux> mux = ServiceRoutes(std::move(h));
  return Logged(logger, [mux](http::ResponseWriter& w, const http::Request& r, http::Done done) {
    mux->ServeHTTP(w, r, std::move(done));
  });
}

platform::Result<http::AsyncHandler> New(log::Logger& logger, db::Database& database, std::string build_time,
                                    std::string sha1ver, std::string runtime_version, Operations ops) {
  auto home_page = handler::RenderHomePage(build_time, sha1ver, runtime_version);
  auto h = std::make_shared<const handler::Handler>(handler::Handler{
      .Logger = logger,
      .Database = database,
      .BuildTime = std::move(build_time),
      .SHA1Ver = std::move(sha1ver),
      .RuntimeVersion = std::move(runtime_version),
      .Metrics = ops.vm_create,
      .CloudEventsMetrics = ops.cloudevents,
      .CloudEventKinds = ops.cloudevent_kinds,
      .HomePage = std::move(home_page),
  });
  std::shared_ptr<http::ServeMux> mux = ServiceRoutes(std::move(h));
  // The closure for "/metrics" refers to the caller's registry through this reference. Capturing
  // ops itself by reference would dangle, because ops is a parameter and ends with this call.
  const platform::metrics::Registry& registry = ops.registry;
  MustHandle(*mux, "/metrics",
             [&registry](http::ResponseWriter& w, const http::Request& r) { handler::Metrics(w, r, registry); });
  MustHandle(*mux, "/healthz", handler::Healthz);
  MustHandle(*mux, "/readyz", [ready = std::move(ops.ready)](http::ResponseWriter& w, const http::Request& r) {
    handler::Readyz(w, r, ready);
  });

  // Patterns is read after the last MustHandle so that the three operations routes are in the list
  // too, and before mux is moved from below. On failure the routes built so far are dropped and
  // the caller gets the error.
  auto http_metrics = middleware::HttpMetrics::Register(ops.registry, mux->Patterns());
  if (!http_metrics) return http_metrics.error();
  std::shared_ptr<middleware::HttpMetrics> counted = std::move(*http_metrics);
  std::shared_ptr<const http::ServeMux> routes = std::move(mux);
  // The guard is inside the metrics, so a request passes the metrics before the access control
  // decides on it.
  http::AsyncHandler measured =
      middleware::MetricsMiddleware(*counted, routes, GuardedRoutes(routes, ops.access));
  // The lambda never uses counted, but capturing it keeps the HttpMetrics object alive for
  // measured, which was built on a plain dereference of it.
  return Logged(logger, [counted, measured = std::move(measured)](http::ResponseWriter& w, const http::Request& r,
                                                                  http::Done done) {
    measured(w, r, std::move(done));
  });
}

}  // namespace vmledger::server::router
