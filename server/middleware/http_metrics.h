#pragma once
// HTTP series by route: vmledger_http_requests_total{route,code} and the histogram
// vmledger_http_request_duration_seconds{route}. The route is the ServeMux pattern that took the
// request (never the path, so the label set stays bounded by the patterns), or kUnmatchedRoute
// for the answers the mux gives itself (redirects to the clean path, 400, 404).
//
// HttpMetrics is registered once at start-up; Observe is thread-safe and lock-free. The
// middleware counts a request once its answer is done; the HttpMetrics and the mux must outlive
// the handler it returns.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/http/serve_mux.h"
#include "platform/metrics/registry.h"

namespace vmledger::server::middleware {

inline constexpr std::string_view kUnmatchedRoute = "unmatched";

class HttpMetrics final {
 public:
  // The series of every route in `routes` and of kUnmatchedRoute, on `registry` (which must
  // outlive the result; it keeps the result alive for its own scrapes). Errors: the series are on
  // the registry already.
  static platform::Result<std::shared_ptr<HttpMetrics>> Register(platform::metrics::Registry& registry,
                                                                 std::vector<std::string> routes);
  HttpMetrics(const HttpMetrics&) = delete;
  HttpMetrics& operator=(const HttpMetrics&) = delete;
  ~HttpMetrics();

  // One answered request. A route that was not registered counts as kUnmatchedRoute; a status
  // outside 0..999 as 999.
  void Observe(std::string_view route, int status, std::chrono::steady_clock::duration elapsed);

 private:
  struct Route;
  HttpMetrics() = default;
  Route& Find(std::string_view route);

  std::vector<std::unique_ptr<Route>> routes_;  // kUnmatchedRoute first
};

// Serves `mux` and counts each request on `metrics` under the pattern the mux routes it to, when
// its answer is done (for an asynchronous route, when the route calls done).
platform::http::AsyncHandler MetricsMiddleware(HttpMetrics& metrics, std::shared_ptr<const platform::http::ServeMux> mux);
// The same, with `handler` serving the requests in the mux's place (the mux only names the route).
platform::http::AsyncHandler MetricsMiddleware(HttpMetrics& metrics, std::shared_ptr<const platform::http::ServeMux> mux,
                                               platform::http::AsyncHandler handler);

}  // namespace vmledger::server::middleware
