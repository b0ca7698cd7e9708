/*
 * Wraps a handler so that each answer carries a Cache-Control header chosen by the build version;
 * the one-argument form supplies the version text of this build.
 */
#include "server/middleware/middleware.h"

#include <string>

#include "version/version.h"

namespace vmledger::server::middleware {

platform::http::Handler CacheMiddleware(std::string_view version, platform::http::Handler handler) {
  // Worked out once at wrapping; the returned handler keeps this copy, not the version view.
  const std::string policy = version == "dev" ? "no-cache" : "public, max-age=31536000";
  return [policy, handler = std::move(handler)](platform::http::ResponseWriter& w, const platform::http::Request& r) {
    w.header().Set("Cache-Control", policy);
    handler(w, r);
  };
}

platform::http::Handler CacheMiddleware(platform::http::Handler handler) {
  return CacheMiddleware(version::Value, std::move(handler));
}

}  // namespace vmledger::server::middleware
