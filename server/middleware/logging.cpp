#include "server/middleware/middleware.h"

#include <chrono>

namespace vmledger::server::middleware {

namespace http = platform::http;

void LoggingMiddleware::ServeHTTP(http::ResponseWriter& w, const http::Request& r, http::Done done) const {
  // The logger's level is fixed: below DEBUG there is no line to write, so nothing to time and no
  // completion to wrap (which would cost an allocation per request).
  if (!logger_.Enabled(log::Level::kDebug)) return handler_(w, r, std::move(done));
  const auto start = std::chrono::steady_clock::now();
  // The request outlives the answer's completion (the server keeps it until its steps have run),
  // so the line can read it then.
  handler_(w, r, done.Then([&logger = logger_, &r, start] {
    const auto elapsed = std::chrono::duration_cast<log::Duration>(std::chrono::steady_clock::now() - start);
    logger.Debug("Request recieved", "method", r.method, "path", r.path, "remote", r.remote_addr, "duration",
                  elapsed);
  }));
}

void LoggingMiddleware::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  ServeHTTP(w, r, [] {});
}

LoggingMiddleware NewLoggingMiddleware(log::Logger& logger, http::AsyncHandler handler) {
  return LoggingMiddleware(logger, std::move(handler));
}

LoggingMiddleware NewLoggingMiddleware(log::Logger& logger, http::Handler handler) {
  return LoggingMiddleware(logger, std::move(handler));
}

}  // namespace vmledger::server::middleware
