/*
 * Runs the cache, logging and metrics wrappers around small handlers and looks at what reaches the
 * response, the log and the registry. The cache wrapper acts before its handler, while logging and
 * metrics record once the answer is complete. For an asynchronous handler that moment is the call
 * of `done`, which may come after the handler has returned and from another thread.
 */
#include "server/middleware/middleware.h"

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/response.h"
#include "platform/http/serve_mux.h"
#include "server/middleware/http_metrics.h"
#include "tests/support/metrics_sample.h"

namespace vmledger::server::middleware {
namespace {

namespace http = platform::http;

TEST(CacheMiddlewareTest, PolicyByVersionAndKeptOffErrorsByTheWrappedHandler) {
  // The match on dev is exact: Dev and an empty version get the long policy too. Its 31536000
  // seconds are 365 days.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"dev", "no-cache"},
      {"0.0.1", "public, max-age=31536000"},
      {"Dev", "public, max-age=31536000"},
      {"", "public, max-age=31536000"},
  };
  for (const auto& [version, policy] : cases) {
    SCOPED_TRACE(version);
    http::Handler h = CacheMiddleware(version, [](http::ResponseWriter& w, const http::Request&) {
      w.Write("x").IgnoreError();
    });
    http::BufferedResponse w;
    h(w, http::Request{});
    EXPECT_EQ(w.sent_header().Get("Cache-Control"), policy);
  }
}

TEST(CacheMiddlewareTest, SetsTheHeaderBeforeTheWrappedHandlerRuns) {
  std::string seen;
  http::Handler h = CacheMiddleware("dev", [&](http::ResponseWriter& w, const http::Request&) {
    // Copied before the header is deleted on the next line. If the policy were set after the
    // handler instead, this would be empty and the deletion would have no effect.
    seen = std::string(w.header().Get("Cache-Control"));
    w.header().Del("Cache-Control");  // as the file server does for errors
    w.WriteHeader(404);
  });
  http::BufferedResponse w;
  h(w, http::Request{});
  EXPECT_EQ(seen, "no-cache");
  EXPECT_FALSE(w.sent_header().Has("Cache-Control"));
}

TEST(LoggingMiddlewareTest, OneDebugLineAfterTheAnswerWithMethodPathRemoteDuration) {
  std::vector<std::string> lines;
  log::Logger logger(log::Level::kDebug, log::Logger::Format::kJson,
                     [&](std::string_view line) { lines.emplace_back(line); },
                     [] { return log::Time(); });
  bool answered_before_log = false;
  LoggingMiddleware logging = NewLoggingMiddleware(logger, [&](http::ResponseWriter& w, const http::Request&) {
    w.WriteHeader(301);
    // Evaluated inside the handler, so it is true only if nothing was logged before the answer.
    answered_before_log = lines.empty();
  });
  http::Request r;
  r.method = "POST";
  r.path = "/a b";
  r.raw_query = "q=1";
  r.remote_addr = "127.0.0.1:5555";
  http::BufferedResponse w;
  logging.ServeHTTP(w, r);
  EXPECT_TRUE(answered_before_log);
  ASSERT_EQ(lines.size(), 1u);
  // The path is logged without the query, q=1. The pattern stops at the duration's key because its
  // value differs from run to run.
  EXPECT_NE(lines[0].find(R"("msg":"Request recieved","method":"POST","path":"/a b","remote":"127.0.0.1:5555","duration":)"),
            std::string::npos)
      << lines[0];
}

TEST(LoggingMiddlewareTest, NothingBelowDebug) {
  std::vector<std::string> lines;
  log::Logger logger(log::Level::kInfo, log::Logger::Format::kText,
                     [&](std::string_view line) { lines.emplace_back(line); }, [] { return log::Time(); });
  LoggingMiddleware logging(logger, [](http::ResponseWriter&, const http::Request&) {});
  http::BufferedResponse w;
  logging.ServeHTTP(w, http::Request{});
  EXPECT_TRUE(lines.empty());
}

// An asynchronous answer finishes after the handler returns: the middleware passes `done` on at
// every level, once, and at DEBUG logs its line only then.
TEST(LoggingMiddlewareTest, AsynchronousAnswerIsDoneOnceAndLoggedWhenDone) {
  for (const log::Level level : {log::Level::kDebug, log::Level::kInfo}) {
    SCOPED_TRACE(log::LevelName(level));
    std::vector<std::string> lines;
    log::Logger logger(level, log::Logger::Format::kText,
                       [&](std::string_view line) { lines.emplace_back(line); }, [] { return log::Time(); });
    // Keeps the callback past the handler's return, which lets the test look at the state in
    // between.
    http::Done finish;
    LoggingMiddleware logging(logger, http::AsyncHandler([&](http::ResponseWriter&, const http::Request&,
                                                             http::Done done) { finish = std::move(done); }));
    int done_calls = 0;
    http::BufferedResponse w;
    const http::Request r;
    logging.ServeHTTP(w, r, [&] { ++done_calls; });
    // The handler has returned by now, but the answer is not finished: nothing may be passed on or
    // logged yet.
    EXPECT_EQ(done_calls, 0);
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(finish);
    finish();
    EXPECT_EQ(done_calls, 1);
    // The level decides about the line alone; `done` was passed on in both rounds.
    EXPECT_EQ(lines.size(), level == log::Level::kDebug ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vmledger::server::middleware

namespace vmledger::server::middleware {
namespace {

// Puts one text into path, raw path and target, so it suits paths without escapes or a query. A
// test that needs a query sets raw_query afterwards.
http::Request Get(std::string path) {
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.raw_path = path;
  r.target = path;
  return r;
}

// Requests are counted under the pattern that took them, never their path, with the status the
// handler chose; the mux's own answers under "unmatched".
TEST(MetricsMiddlewareTest, CountsByPatternAndStatus) {
  auto mux = std::make_shared<http::ServeMux>();
  ASSERT_TRUE(mux->Handle("/", [](http::ResponseWriter& w, const http::Request&) { w.Write("home").IgnoreError(); }).ok());
  ASSERT_TRUE(mux->Handle("/api/x", [](http::ResponseWriter& w, const http::Request& r) {
                   // Writing nothing at all counts as 200, so the two plain requests and the bad
                   // one land in different series.
                   if (r.raw_query == "bad") w.WriteHeader(400);
                 }).ok());
  ASSERT_TRUE(mux->Handle("/assets/", [](http::ResponseWriter& w, const http::Request&) { w.WriteHeader(404); }).ok());
  platform::metrics::Registry registry;
  // The patterns are read after the last Handle, so that each route is known when the metrics are
  // registered.
  auto metrics = HttpMetrics::Register(registry, mux->Patterns());
  ASSERT_TRUE(metrics.ok());
  http::AsyncHandler h = MetricsMiddleware(**metrics, mux);

  http::Request bad = Get("/api/x");
  bad.raw_query = "bad";
  // The unknown pages fall to the "/" pattern. The last two are answered by the mux with a 301,
  // one to the path without its dots and one to the form with the closing slash, which makes two
  // under unmatched.
  for (const http::Request& r : {Get("/api/x"), Get("/api/x"), bad, Get("/some/page/42"), Get("/other"),
                                 Get("/assets/css/x.css"), Get("/a/../api/x"), Get("/assets")}) {
    http::BufferedResponse w;
    bool done = false;
    h(w, r, [&] { done = true; });
    // Handlers that answer at once have called `done` by the time the call returns.
    EXPECT_TRUE(done);
  }

  using vmledger::testing::SampleValue;
  const char* name = "vmledger_http_requests_total";
  EXPECT_EQ(SampleValue(registry, std::string(name) + R"({route="/api/x",code="200"})"), 2);
  EXPECT_EQ(SampleValue(registry, std::string(name) + R"({route="/api/x",code="400"})"), 1);
  EXPECT_EQ(SampleValue(registry, std::string(name) + R"({route="/",code="200"})"), 2);
  EXPECT_EQ(SampleValue(registry, std::string(name) + R"({route="/assets/",code="404"})"), 1);
  EXPECT_EQ(SampleValue(registry, std::string(name) + R"({route="unmatched",code="301"})"), 2);
  // The histogram has no status label, so the two 200 answers and the 400 add up to 3.
  EXPECT_EQ(SampleValue(registry, R"(vmledger_http_request_duration_seconds_count{route="/api/x"})"), 3);
  EXPECT_EQ(SampleValue(registry, R"(vmledger_http_request_duration_seconds_count{route="/"})"), 2);
  // Buckets are cumulative, so the +Inf one equals the count.
  EXPECT_EQ(SampleValue(registry, R"(vmledger_http_request_duration_seconds_bucket{route="/",le="+Inf"})"), 2);
  // A path in a label would start a new series for each address a client makes up.
  const std::string text = registry.Render();
  for (const char* path : {"/some/page/42", "/other", "x.css", "/a/.."}) {
    EXPECT_EQ(text.find(path), std::string::npos) << path << " leaked into a label";
  }
  // Every route exposes its histogram from the start; codes show up once answered.
  EXPECT_EQ(SampleValue(registry, R"(vmledger_http_request_duration_seconds_count{route="unmatched"})"), 2);
  // SampleValue answers -1 for a series that is not there, which tells it from one that stands at
  // 0.
  EXPECT_EQ(SampleValue(registry, std::string(name) + R"({route="/",code="404"})"), -1);
}

// An asynchronous route is counted when it calls done, with the status it wrote by then.
TEST(MetricsMiddlewareTest, AnAsynchronousAnswerCountsWhenDone) {
  auto mux = std::make_shared<http::ServeMux>();
  http::Done finish;
  // Points to the response `w` below, which outlives the thread that writes through it.
  http::ResponseWriter* writer = nullptr;
  ASSERT_TRUE(mux->Handle("/later", http::AsyncHandler([&](http::ResponseWriter& w, const http::Request&,
                                                           http::Done done) {
                            writer = &w;
                            finish = std::move(done);
                          })).ok());
  platform::metrics::Registry registry;
  auto metrics = HttpMetrics::Register(registry, mux->Patterns());
  ASSERT_TRUE(metrics.ok());
  http::AsyncHandler h = MetricsMiddleware(**metrics, mux);
  http::BufferedResponse w;
  bool done = false;
  h(w, Get("/later"), [&] { done = true; });

  using vmledger::testing::SampleValue;
  const std::string series = R"(vmledger_http_requests_total{route="/later",code="503"})";
  EXPECT_FALSE(done);
  // The series exists with no observation yet: 0, not -1.
  EXPECT_EQ(SampleValue(registry, R"(vmledger_http_request_duration_seconds_count{route="/later"})"), 0);
  // The answer is finished on another thread, as an asynchronous handler may do. The join comes
  // before the checks, so they read `done`, the status and the counter without a race.
  std::thread([&] {
    writer->WriteHeader(503);
    finish();
  }).join();
  EXPECT_TRUE(done);
  EXPECT_EQ(SampleValue(registry, series), 1);
  EXPECT_EQ(w.status(), 503);
}

// Bytes a handler writes as static reach the server's writer as static, not as a copy: the body
// the server sends is the handler's own bytes, and what follows them is appended as usual.
TEST(MetricsMiddlewareTest, StaticBytesPassThroughUncopied) {
  // Static storage keeps the bytes alive as long as a response may point at them.
  static constexpr std::string_view kFile = "an embedded file's bytes";
  auto mux = std::make_shared<http::ServeMux>();
  ASSERT_TRUE(mux->Handle("/file", [](http::ResponseWriter& w, const http::Request&) {
                   w.WriteStatic(kFile).IgnoreError();
                 }).ok());
  ASSERT_TRUE(mux->Handle("/mixed", [](http::ResponseWriter& w, const http::Request&) {
                   w.WriteStatic(kFile).IgnoreError();
                   w.Write(", then more").IgnoreError();
                 }).ok());
  platform::metrics::Registry registry;
  auto metrics = HttpMetrics::Register(registry, mux->Patterns());
  ASSERT_TRUE(metrics.ok());
  http::AsyncHandler h = MetricsMiddleware(**metrics, mux);

  http::BufferedResponse file;
  h(file, Get("/file"), [] {});
  EXPECT_EQ(file.body(), kFile);
  // Equal content would not reveal a copy; the same address does.
  EXPECT_EQ(file.body().data(), kFile.data()) << "the static bytes were copied";

  http::BufferedResponse mixed;
  h(mixed, Get("/mixed"), [] {});
  // Static and appended bytes have to be joined into one body, so here the content counts and not
  // the address.
  EXPECT_EQ(mixed.body(), std::string(kFile) + ", then more");

  using vmledger::testing::SampleValue;
  EXPECT_EQ(SampleValue(registry, R"(vmledger_http_requests_total{route="/file",code="200"})"), 1);
  EXPECT_EQ(SampleValue(registry, R"(vmledger_http_requests_total{route="/mixed",code="200"})"), 1);
}

// The first registration holds the metric names in the registry. A second one reports an error in
// its result, so callers have to check it before using the metrics.
TEST(MetricsMiddlewareTest, RegisteringTwiceOnOneRegistryFails) {
  platform::metrics::Registry registry;
  ASSERT_TRUE(HttpMetrics::Register(registry, {"/"}).ok());
  EXPECT_FALSE(HttpMetrics::Register(registry, {"/"}).ok());
}

}  // namespace
}  // namespace vmledger::server::middleware
