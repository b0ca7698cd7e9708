#include "server/middleware/middleware.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace vmledger::server::middleware {
namespace {

namespace http = platform::http;

TEST(CacheMiddlewareTest, PolicyByVersionAndKeptOffErrorsByTheWrappedHandler) {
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
    http::Done finish;
    LoggingMiddleware logging(logger, http::AsyncHandler([&](http::ResponseWriter&, const http::Request&,
                                                             http::Done done) { finish = std::move(done); }));
    int done_calls = 0;
    http::BufferedResponse w;
    const http::Request r;
    logging.ServeHTTP(w, r, [&] { ++done_calls; });
    EXPECT_EQ(done_calls, 0);
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(finish);
    finish();
    EXPECT_EQ(done_calls, 1);
    EXPECT_EQ(lines.size(), level == log::Level::kDebug ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vmledger::server::middleware
