#include "server/middleware/middleware.h"

#include <chrono>

namespace vmledger::server::middleware {

void LoggingMiddleware::ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  const auto start = std::chrono::steady_clock::now();
  handler_(w, r);
  const auto elapsed = std::chrono::duration_cast<log::Duration>(std::chrono::steady_clock::now() - start);
  logger_.Debug("Request recieved", "method", r.method, "path", r.path, "remote", r.remote_addr, "duration",
                elapsed);
}

LoggingMiddleware NewLoggingMiddleware(log::Logger& logger, platform::http::Handler handler) {
  return LoggingMiddleware(logger, std::move(handler));
}

}  // namespace vmledger::server::middleware
