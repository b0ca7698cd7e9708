/*
 * Answers the liveness, readiness and metrics requests through one helper that sets the headers
 * first, then the status, then the body. The request itself is never looked at, so its method and
 * path play no part here.
 */
#include "server/handler/operations.h"

#include <string>

namespace vmledger::server::handler {
namespace {

namespace http = platform::http;

constexpr char kPlainText[] = "text/plain; charset=utf-8";

void Answer(http::ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  w.header().Set("Content-Type", content_type);
  // Probes and scrapes want the state now, never a cached copy.
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body).IgnoreError();  // the prober has gone; nothing to tell
}

}  // namespace

void Healthz(http::ResponseWriter& w, const http::Request&) { Answer(w, 200, kPlainText, "ok\n"); }

void Readyz(http::ResponseWriter& w, const http::Request&, const std::function<platform::Error()>& ready) {
  // An empty `ready` counts as ready: a default Error tests false, so the answer falls through to
  // 200.
  const platform::Error not_ready = ready ? ready() : platform::Error();
  if (not_ready) return Answer(w, 503, kPlainText, "not ready: " + not_ready.message() + "\n");
  Answer(w, 200, kPlainText, "ok\n");
}

void Metrics(http::ResponseWriter& w, const http::Request&, const platform::metrics::Registry& registry) {
  Answer(w, 200, platform::metrics::kContentType, registry.Render());
}

}  // namespace vmledger::server::handler
