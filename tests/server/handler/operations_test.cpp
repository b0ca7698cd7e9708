/*
 * Calls the health, readiness and metrics handlers directly with a buffered response and checks
 * status, body and headers. Readiness depends on a callback that returns an Error, while metrics
 * renders the registry it is handed.
 */
#include "server/handler/operations.h"

#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace vmledger::server::handler {
namespace {

namespace http = platform::http;

TEST(OperationsTest, HealthAndReadiness) {
  http::BufferedResponse health;
  Healthz(health, http::Request{});
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body(), "ok\n");
  EXPECT_EQ(health.sent_header().Get("Cache-Control"), "no-store");

  // A default Error means ready. The callback captures this variable by reference, so assigning to
  // it below turns the next answer into a 503.
  platform::Error state;
  const std::function<platform::Error()> ready = [&] { return state; };
  http::BufferedResponse up;
  Readyz(up, http::Request{}, ready);
  EXPECT_EQ(up.status(), 200);
  EXPECT_EQ(up.body(), "ok\n");

  state = platform::Error::New("database: unable to open database file");
  http::BufferedResponse down;
  Readyz(down, http::Request{}, ready);
  EXPECT_EQ(down.status(), 503);
  EXPECT_EQ(down.body(), "not ready: database: unable to open database file\n");
  EXPECT_EQ(down.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(down.sent_header().Get("Cache-Control"), "no-store");
}

TEST(OperationsTest, MetricsIsTheExpositionWithItsContentType) {
  platform::metrics::Registry registry;
  (*registry.AddCounter("x_total", "X."))->Inc(2);
  http::BufferedResponse w;
  Metrics(w, http::Request{}, registry);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(w.body(), registry.Render());
  // The leading newline ties the match to a sample line, not to a mention of the name inside a
  // comment line.
  EXPECT_NE(w.body().find("\nx_total 2\n"), std::string::npos);
}

}  // namespace
}  // namespace vmledger::server::handler
