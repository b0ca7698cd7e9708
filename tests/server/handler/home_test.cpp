/*
 * Exercises the home page handler through a response writer that records each status and write, so
 * the tests see not only the final text but how it was sent. The page can be produced in two ways,
 * rendered during the request or rendered once and stored in HomePage, and both must give the same
 * bytes and the same answers to cancellation and failed writes. Log output is captured as well,
 * because these paths are expected to log nothing.
 */
#include "server/handler/handler.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "components/views/index.h"
#include "db/db.h"
#include "tests/support/temp_dir.h"

namespace vmledger::server::handler {
namespace {

namespace http = platform::http;

// Records what a handler does to the response; Write can be told to fail, as it does once the
// client has gone.
class RecordingWriter final : public http::ResponseWriter {
 public:
  explicit RecordingWriter(bool fail_writes = false) : fail_writes_(fail_writes) {}

  http::Headers& header() override { return headers_; }
  // The first status wins, as on a real connection where the status line cannot be taken back once
  // sent.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  platform::Error Write(std::string_view bytes) override {
    // Writing without a status implies 200, which is how a handler that never calls WriteHeader
    // still ends up with one.
    if (status_ == 0) status_ = 200;
    // The bytes are recorded before the failure is reported, so a test can see what was attempted
    // on a broken connection.
    writes.emplace_back(bytes);
    if (fail_writes_) return platform::Error::New("write: broken pipe");
    return {};
  }

  int status() const { return status_; }
  const http::Headers& headers() const { return headers_; }
  std::vector<std::string> writes;

 private:
  const bool fail_writes_;
  http::Headers headers_;
  int status_ = 0;
};

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = db::New(logger_, dir_ / "db.sqlite3");
    ASSERT_TRUE(database.ok()) << database.error().message();
    database_ = std::move(database).value();
    log_lines_.clear();  // what opening the database logged is not Home's
  }

  // Leaves HomePage unset, so the handler renders per request unless a test assigns a page
  // afterwards.
  Handler MakeHandler(std::string build_time, std::string sha1_ver, std::string runtime_version) {
    return Handler{logger_, *database_, std::move(build_time), std::move(sha1_ver),
                   std::move(runtime_version)};
  }

  // Declared before the logger and the database, and therefore destroyed after them, so a line
  // logged during teardown still has somewhere to go.
  std::vector<std::string> log_lines_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText,
                      [this](std::string_view line) { log_lines_.emplace_back(line); },
                      [] { return log::Time(); }};
  testing::TempDir dir_;
  std::unique_ptr<db::Database> database_;
};

TEST_F(HomeTest, WritesTheWholePageAtOnceAndLeavesTheHeadersToTheServer) {
  const Handler handler = MakeHandler("", "5f65d79fff4f130ea211df7d8924afa679b74675", "a<b&\"'");
  RecordingWriter w;
  http::Request r;
  // The method and path are deliberately unusual: Home does not look at either, and choosing the
  // route is left to its caller.
  r.method = "POST";
  r.path = "/anything";
  handler.Home(w, r);

  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.headers().fields().empty());  // the type is sniffed from "<!doctype html>"
  // One write means the page was complete before anything was sent, which is what lets a rendering
  // error still replace it.
  ASSERT_EQ(w.writes.size(), 1u);
  const std::string& page = w.writes[0];
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"en\"><head>"));
  EXPECT_TRUE(page.ends_with("</footer></html>"));
  // An empty build value keeps its label and leaves nothing after it.
  EXPECT_NE(page.find("<strong>Build Time:</strong> </p>"), std::string::npos);
  EXPECT_NE(page.find("<strong>SHA1 Version:</strong> 5f65d79fff4f130ea211df7d8924afa679b74675</p>"),
            std::string::npos);
  // Build values are escaped for HTML, with quotes as numeric references: the five characters
  // after a in the input must not reach the page raw, apart from the b.
  EXPECT_NE(page.find("</strong> a&lt;b&amp;&#34;&#39;</p>"), std::string::npos);
  EXPECT_EQ(log_lines_, std::vector<std::string>{});
}

TEST_F(HomeTest, CancelledRequestGetsTheRenderErrorInsteadOfThePage) {
  const Handler handler = MakeHandler("t", "r", "v");
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Cancelling before the call makes the outcome certain, with no race between rendering and
  // cancellation.
  cancel();
  http::Request r;
  r.context = ctx;
  RecordingWriter w;
  handler.Home(w, r);

  EXPECT_EQ(w.status(), 500);
  // A single write shows that no part of the page went out ahead of the error text.
  EXPECT_EQ(w.writes, std::vector<std::string>{"Failed to render template\n"});
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(log_lines_, std::vector<std::string>{});
}

TEST_F(HomeTest, FailedWriteIsAnsweredWithTheRenderErrorAsFarAsItGoes) {
  const Handler handler = MakeHandler("t", "r", "v");
  RecordingWriter w(/*fail_writes=*/true);
  handler.Home(w, http::Request{});

  // The handler tries the page, sees the failure and then tries the error text on the same
  // connection. The status is not checked here, because the first write has already fixed it at
  // 200 in the recorder.
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_TRUE(w.writes[0].starts_with("<!doctype html>"));
  EXPECT_EQ(w.writes[1], "Failed to render template\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log_lines_, std::vector<std::string>{});
}

// The values a build can give, escaping included: the page rendered once must be the page a
// rendering per request writes.
struct BuildValues {
  const char* name;
  std::string build_time, sha1_ver, runtime_version;
};
// The last row mixes raw special characters with text that already looks escaped; both ways of
// rendering must treat it alike.
const BuildValues kBuildValues[] = {
    {"a release build", "2026-12-20T06:39:29Z", "5f65d79fff4f130ea211df7d8924afa679b74675",
     "g++ 12.2.0 / libstdc++ 20220819"},
    {"no build time, no revision", "", "", "g++ 12.2.0"},
    {"every special character", "<&\"'>", "&amp;", "a'b\"c"},
};

TEST_F(HomeTest, PageRenderedOnceIsTheFreshRenderingForTheSameValues) {
  for (const BuildValues& v : kBuildValues) {
    SCOPED_TRACE(v.name);
    std::string fresh;
    // Index returns a function that renders into the string, and its result converts to true on an
    // error, hence the negative check.
    ASSERT_FALSE(components::views::Index(v.build_time, v.sha1_ver, v.runtime_version)(
        platform::Context::Background(), fresh));
    const auto rendered = RenderHomePage(v.build_time, v.sha1_ver, v.runtime_version);
    ASSERT_NE(rendered, nullptr);
    EXPECT_EQ(*rendered, fresh);
  }
}

TEST_F(HomeTest, ServesTheRenderedPageAsAFreshRenderingWouldBe) {
  for (const BuildValues& v : kBuildValues) {
    SCOPED_TRACE(v.name);
    const Handler per_request = MakeHandler(v.build_time, v.sha1_ver, v.runtime_version);
    Handler once = MakeHandler(v.build_time, v.sha1_ver, v.runtime_version);
    // This assignment is the only difference between the two handlers, so any mismatch below comes
    // from serving the stored page.
    once.HomePage = RenderHomePage(v.build_time, v.sha1_ver, v.runtime_version);
    RecordingWriter fresh, cached;
    per_request.Home(fresh, http::Request{});
    once.Home(cached, http::Request{});
    EXPECT_EQ(cached.status(), fresh.status());
    // Comparing the list of writes, not the joined text, also requires the stored page to go out
    // in the same number of pieces.
    EXPECT_EQ(cached.writes, fresh.writes);
    EXPECT_TRUE(cached.headers().fields().empty());
  }
}

TEST_F(HomeTest, RenderedPageKeepsTheCancellationAndWriteFailureAnswers) {
  Handler handler = MakeHandler("t", "r", "v");
  // A stored page needs no rendering, so nothing in that step could notice the cancellation; the
  // handler has to check the context itself to keep the same answer.
  handler.HomePage = RenderHomePage("t", "r", "v");

  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  cancel();
  http::Request cancelled;
  cancelled.context = ctx;
  RecordingWriter w;
  handler.Home(w, cancelled);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.writes, std::vector<std::string>{"Failed to render template\n"});
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");

  RecordingWriter failing(/*fail_writes=*/true);
  handler.Home(failing, http::Request{});
  ASSERT_EQ(failing.writes.size(), 2u);
  // The stored page must be sent unchanged, and the fallback text follows it just as it does for a
  // page rendered per request.
  EXPECT_EQ(failing.writes[0], *handler.HomePage);
  EXPECT_EQ(failing.writes[1], "Failed to render template\n");
  EXPECT_EQ(log_lines_, std::vector<std::string>{});
}

}  // namespace
}  // namespace vmledger::server::handler
