#pragma once
// Which side's credentials each route needs, and whose answers carry the security headers.
//
// The table names the routes that are open, the event endpoints (the writing side) and the routes
// whose answers the service must keep as they are; every other route, including any added later,
// is on the reading side and gets the security headers. A request is judged by the pattern the
// mux gives it to, never by its raw path, so "/ledger/../api/events" cannot slip past.

#include <memory>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/serve_mux.h"
#include "server/middleware/access_settings.h"

namespace vmledger::server::router {

enum class Side { kOpen, kRead, kWrite };

struct RouteAccess {
  Side side = Side::kRead;
  // False for the answers that stay byte for byte as they are (the home page, the assets, the
  // wrapped intake and the mux's own redirects).
  bool security_headers = true;
};

// `pattern` is a ServeMux pattern, or empty for the answers the mux gives itself.
RouteAccess AccessOf(std::string_view pattern);

// Serves `mux` with each request passed through the guard and headers of its route.
platform::http::AsyncHandler GuardedRoutes(std::shared_ptr<const platform::http::ServeMux> mux,
                                           const middleware::AccessCredentials& credentials);

}  // namespace vmledger::server::router
