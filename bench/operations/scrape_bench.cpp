// The cost of one scrape of the service's registry as main.cpp builds it (process series, the
// service's series, the HTTP series of the ten routes with a few status codes each), and of the
// counting a request does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/metrics/metrics.h"
#include "platform/metrics/process.h"
#include "platform/metrics/registry.h"
#include "server/middleware/http_metrics.h"

namespace {

namespace pm = vmledger::platform::metrics;

const std::vector<std::string> kRoutes = {"/",        "/api/event/vm/create", "/api/event/vm/update", "/assets/",
                                          "/metrics", "/healthz",             "/readyz",              "/api/cloudevents",
                                          "/ledger",  "/api/ledger"};

struct ServiceRegistry {
  pm::Registry registry;
  std::unique_ptr<vmledger::metrics::Service> service;
  std::shared_ptr<vmledger::server::middleware::HttpMetrics> http;

  ServiceRegistry() {
    pm::RegisterProcessMetrics(registry).IgnoreError();
    service = vmledger::metrics::Service::Register(
                  registry, {.version = "dev", .commit = "0123456789abcdef0123456789abcdef01234567"},
                  [] { return vmledger::platform::Result<std::int64_t>(12345); })
                  .value();
    http = *vmledger::server::middleware::HttpMetrics::Register(registry, kRoutes);
    for (const std::string& route : kRoutes) {
      for (int code : {200, 301, 400, 404, 500}) http->Observe(route, code, std::chrono::microseconds(300));
    }
  }
};

void BM_Scrape(benchmark::State& state) {
  ServiceRegistry r;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = r.registry.Render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape);

// What one answered request costs the middleware's counting, from several threads at once.
void BM_ObserveRequest(benchmark::State& state) {
  static ServiceRegistry* r = new ServiceRegistry();  // shared by the benchmark's threads
  for (auto _ : state) r->http->Observe("/api/event/vm/create", 200, std::chrono::microseconds(400));
}
BENCHMARK(BM_ObserveRequest)->Threads(1)->Threads(4)->Threads(8);

void BM_CountIntake(benchmark::State& state) {
  static ServiceRegistry* r = new ServiceRegistry();
  for (auto _ : state) r->service->vm_create.Count(vmledger::metrics::IntakeOutcome::kStored);
}
BENCHMARK(BM_CountIntake)->Threads(1)->Threads(8);

}  // namespace
