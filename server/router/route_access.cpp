#include "server/router/route_access.h"

#include <utility>

#include "server/middleware/access.h"

namespace vmledger::server::router {
namespace {

namespace http = platform::http;

struct Entry {
  std::string_view pattern;
  RouteAccess access;
};

// Only the exceptions; everything else is read-guarded with the headers.
constexpr Entry kExceptions[] = {
    {"", {Side::kOpen, false}},        // the mux's own answers: redirects to the clean path, 400, 404
    {"/", {Side::kOpen, false}},       // the home page, for every path no route takes
    {"/api", {Side::kOpen, false}},    // the home page too
    {"/api/event/", {Side::kOpen, false}},  // the home page below the wrapped intake's directory
    {"/assets/", {Side::kOpen, false}},
    {"/api/event/vm/create", {Side::kWrite, false}},
    {"/api/event/vm/update", {Side::kWrite, false}},
    {"/healthz", {Side::kOpen, true}},
    {"/readyz", {Side::kOpen, true}},
    // A mistyped path below /api/ must say so to whoever sent it, credentials or not.
    {"/api/", {Side::kOpen, true}},
    {"/api/event", {Side::kOpen, true}},
};

constexpr std::string_view kCloudEvents = "/api/cloudevents";

}  // namespace

RouteAccess AccessOf(std::string_view pattern) {
  for (const Entry& e : kExceptions) {
    if (e.pattern == pattern) return e.access;
  }
  if (pattern == kCloudEvents || (pattern.starts_with(kCloudEvents) && pattern[kCloudEvents.size()] == '/')) {
    return {Side::kWrite, true};
  }
  return {};
}

http::AsyncHandler GuardedRoutes(std::shared_ptr<const http::ServeMux> mux, const middleware::AccessCredentials& credentials) {
  http::AsyncHandler serve = [mux](http::ResponseWriter& w, const http::Request& r, http::Done done) {
    mux->ServeHTTP(w, r, std::move(done));
  };
  // One handler per combination, built once: a request only picks one.
  http::AsyncHandler open = serve;
  http::AsyncHandler read = middleware::RequireCredentials(credentials.read, serve);
  http::AsyncHandler write = middleware::RequireCredentials(credentials.write, serve);
  http::AsyncHandler open_headed = middleware::SecurityHeaders(open);
  http::AsyncHandler read_headed = middleware::SecurityHeaders(read);
  http::AsyncHandler write_headed = middleware::SecurityHeaders(write);
  return [mux, open = std::move(open), read = std::move(read), write = std::move(write),
          open_headed = std::move(open_headed), read_headed = std::move(read_headed),
          write_headed = std::move(write_headed)](http::ResponseWriter& w, const http::Request& r, http::Done done) {
    const RouteAccess access = AccessOf(mux->Route(r));
    switch (access.side) {
      case Side::kOpen:
        return (access.security_headers ? open_headed : open)(w, r, std::move(done));
      case Side::kRead:
        return (access.security_headers ? read_headed : read)(w, r, std::move(done));
      case Side::kWrite:
        return (access.security_headers ? write_headed : write)(w, r, std::move(done));
    }
  };
}

}  // namespace vmledger::server::router
