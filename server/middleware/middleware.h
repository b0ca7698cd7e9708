#pragma once
// The two wrappers the router puts around handlers.
//
//  * LoggingMiddleware wraps the whole router: once the wrapped handler has finished its answer
//    (for an asynchronous one, when it calls done) it logs DEBUG "Request recieved" with the
//    method, the decoded path, the peer and the time the handling took.
//  * CacheMiddleware sets Cache-Control by the build version before the wrapped handler runs:
//    "no-cache" for "dev", otherwise a public one-year lifetime.
//
// Both are immutable and safe to call from any thread; the logger must outlive the middleware.

#include <string_view>

#include "log/log.h"
#include "platform/http/http.h"

namespace vmledger::server::middleware {

class LoggingMiddleware final {
 public:
  LoggingMiddleware(log::Logger& logger, platform::http::AsyncHandler handler)
      : logger_(logger), handler_(std::move(handler)) {}
  LoggingMiddleware(log::Logger& logger, platform::http::Handler handler)
      : LoggingMiddleware(logger, platform::http::ToAsync(std::move(handler))) {}

  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r,
                 platform::http::Done done) const;
  // For handlers that finish before they return.
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r) const;

 private:
  log::Logger& logger_;
  const platform::http::AsyncHandler handler_;
};

LoggingMiddleware NewLoggingMiddleware(log::Logger& logger, platform::http::AsyncHandler handler);
LoggingMiddleware NewLoggingMiddleware(log::Logger& logger, platform::http::Handler handler);

// With the version this executable was built with (version::Value).
platform::http::Handler CacheMiddleware(platform::http::Handler handler);
// With the given version text.
platform::http::Handler CacheMiddleware(std::string_view version, platform::http::Handler handler);

}  // namespace vmledger::server::middleware
