#include "server/router/router.h"

#include <cassert>
#include <memory>

#include "assets/assets.h"
#include "platform/http/file_server.h"
#include "platform/http/serve_mux.h"
#include "server/handler/handler.h"
#include "server/middleware/middleware.h"

namespace vmledger::server::router {
namespace {

namespace http = platform::http;

// The script keeps its release in its file name, so its extension says nothing about its type.
std::string_view AssetType(std::string_view tree_path) {
  return tree_path.starts_with("assets/js/") ? "text/javascript; charset=utf-8" : "";
}

}  // namespace

http::AsyncHandler New(log::Logger& logger, db::Database& database, std::string build_time, std::string sha1ver,
                  std::string runtime_version) {
  auto home_page = handler::RenderHomePage(build_time, sha1ver, runtime_version);
  auto h = std::make_shared<const handler::Handler>(handler::Handler{
      .Logger = logger,
      .Database = database,
      .BuildTime = std::move(build_time),
      .SHA1Ver = std::move(sha1ver),
      .RuntimeVersion = std::move(runtime_version),
      .HomePage = std::move(home_page),
  });

  http::ServeMux mux;
  platform::Error registered[] = {
      mux.Handle("/assets/", middleware::CacheMiddleware(http::FileServer(assets::Files(), {.content_type = AssetType}))),
      mux.Handle("/", [h](http::ResponseWriter& w, const http::Request& r) { h->Home(w, r); }),
      mux.Handle("/api/event/vm/create", [h](http::ResponseWriter& w, const http::Request& r) { h->VmCreate(w, r); }),
      mux.Handle("/api/event/vm/update", [h](http::ResponseWriter& w, const http::Request& r) { h->VmUpdate(w, r); }),
  };
  // The patterns are fixed and distinct, so registering cannot fail.
  for (const platform::Error& e : registered) {
    assert(e.ok());
    e.IgnoreError();
  }

  auto logging = std::make_shared<const middleware::LoggingMiddleware>(middleware::NewLoggingMiddleware(
      logger, [mux = std::move(mux)](http::ResponseWriter& w, const http::Request& r, http::Done done) {
        mux.ServeHTTP(w, r, std::move(done));
      }));
  return [logging](http::ResponseWriter& w, const http::Request& r, http::Done done) {
    logging->ServeHTTP(w, r, std::move(done));
  };
}

}  // namespace vmledger::server::router
