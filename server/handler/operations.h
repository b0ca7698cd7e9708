#pragma once
// The endpoints for those who run the service: liveness, readiness and the metrics scrape.
// Each answers any method, with "Cache-Control: no-store"; all are safe to call from any thread.
//
//   "/healthz"  200 "ok" while the process serves
//   "/readyz"   200 "ok" when `ready` reports no error, else 503 "not ready: <its text>"
//   "/metrics"  200, the registry in the Prometheus text format 0.0.4

#include <functional>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/metrics/registry.h"

namespace vmledger::server::handler {

void Healthz(platform::http::ResponseWriter& w, const platform::http::Request& r);
void Readyz(platform::http::ResponseWriter& w, const platform::http::Request& r,
            const std::function<platform::Error()>& ready);
void Metrics(platform::http::ResponseWriter& w, const platform::http::Request& r,
             const platform::metrics::Registry& registry);

}  // namespace vmledger::server::handler
