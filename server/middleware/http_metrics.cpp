#include "server/middleware/http_metrics.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace vmledger::server::middleware {
namespace {

namespace http = platform::http;
namespace pm = platform::metrics;

constexpr int kCodes = 1000;  // a status line holds three digits

// From a cached page to a body read under the 15 s time-out.
const std::vector<double> kDurationBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Passes everything through and remembers the status the handler chose.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Headers& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  platform::Error Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    return w_.Write(bytes);
  }
  // Passed on as such, so that the bytes are still sent from where they lie.
  platform::Error WriteStatic(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    return w_.WriteStatic(bytes);
  }
  // 200 when the handler wrote nothing at all, as the server then sends.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

}  // namespace

struct HttpMetrics::Route {
  std::string pattern;
  pm::Histogram* duration = nullptr;
  std::array<std::atomic<std::uint64_t>, kCodes> codes{};
};

HttpMetrics::~HttpMetrics() = default;

platform::Result<std::shared_ptr<HttpMetrics>> HttpMetrics::Register(pm::Registry& registry,
                                                                     std::vector<std::string> routes) {
  std::sort(routes.begin(), routes.end());
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  routes.erase(std::remove(routes.begin(), routes.end(), kUnmatchedRoute), routes.end());
  routes.insert(routes.begin(), std::string(kUnmatchedRoute));

  std::shared_ptr<HttpMetrics> m(new HttpMetrics());
  for (std::string& pattern : routes) {
    auto route = std::make_unique<Route>();
    auto histogram = registry.AddHistogram("vmledger_http_request_duration_seconds",
                                           "Time from the request read to its answer done, by route.",
                                           {{"route", pattern}}, kDurationBuckets);
    if (!histogram) return histogram.error();
    route->duration = *histogram;
    route->pattern = std::move(pattern);
    m->routes_.push_back(std::move(route));
  }
  std::shared_ptr<const HttpMetrics> self = m;
  platform::Error collector = registry.AddCollector(
      "vmledger_http_requests_total", "HTTP requests answered, by route and status code.", pm::Type::kCounter,
      [self](pm::SampleWriter& out) {
        for (const auto& route : self->routes_) {
          for (int code = 0; code < kCodes; ++code) {
            const std::uint64_t n = route->codes[code].load(std::memory_order_relaxed);
            if (n == 0) continue;  // a code shows up once it has been answered
            out.Sample({{"route", route->pattern}, {"code", std::to_string(code)}}, n);
          }
        }
      });
  if (collector) return collector;
  return m;
}

HttpMetrics::Route& HttpMetrics::Find(std::string_view route) {
  // A handful of patterns: a scan beats hashing the text.
  for (const auto& r : routes_) {
    if (r->pattern == route) return *r;
  }
  return *routes_.front();
}

void HttpMetrics::Observe(std::string_view route, int status, std::chrono::steady_clock::duration elapsed) {
  Route& r = Find(route.empty() ? kUnmatchedRoute : route);
  const int code = status < 0 || status >= kCodes ? kCodes - 1 : status;
  r.codes[code].fetch_add(1, std::memory_order_relaxed);
  r.duration->Observe(std::chrono::duration<double>(elapsed).count());
}

http::AsyncHandler MetricsMiddleware(HttpMetrics& metrics, std::shared_ptr<const http::ServeMux> mux,
                                     http::AsyncHandler handler) {
  return [&metrics, mux = std::move(mux), handler = std::move(handler)](http::ResponseWriter& w, const http::Request& r,
                                                                      http::Done done) {
    const auto start = std::chrono::steady_clock::now();
    const std::string_view route = mux->Route(r);
    // The handler, or the finish it hands to `done`, may write after this returns: the step keeps
    // the recorder until it has run.
    auto recorder = std::make_shared<StatusRecorder>(w);
    handler(*recorder, r, done.Then([&metrics, route, start, recorder] {
      metrics.Observe(route, recorder->status(), std::chrono::steady_clock::now() - start);
    }));
  };
}

http::AsyncHandler MetricsMiddleware(HttpMetrics& metrics, std::shared_ptr<const http::ServeMux> mux) {
  http::AsyncHandler serve = [mux](http::ResponseWriter& w, const http::Request& r, http::Done done) {
    mux->ServeHTTP(w, r, std::move(done));
  };
  return MetricsMiddleware(metrics, std::move(mux), std::move(serve));
}

}  // namespace vmledger::server::middleware
