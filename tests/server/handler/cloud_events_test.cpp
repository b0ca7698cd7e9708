// Handler::CloudEvents against a real database, answered through the server's own buffered
// response writer: every way a request ends calls `done` exactly once, after the whole answer.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "platform/http/response.h"
#include "server/handler/handler.h"
#include "tests/support/temp_dir.h"

namespace vmledger::server::handler {
namespace {

namespace http = platform::http;

// Gives each test its own migrated database file, so event ids start at 1 and the expected bodies
// can name them literally.
class CloudEventsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::New(logger_, dir_ / "db.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error().message();
    database_ = std::move(*db);
    ASSERT_TRUE(db::RunMigrations(*database_).ok());
  }

  // What one request left behind, copied out of the response once the handler has finished with
  // it.
  struct Answer {
    int status = 0;
    std::string body;
    http::Headers headers;
    int done_calls = 0;
    // Taken inside the completion callback, not afterwards, so it can tell a body written before
    // `done` from one written later. It only tests for a non-empty body, which works because every
    // expected answer has one, even the empty batch with its two brackets.
    bool body_complete_at_done = false;
  };

  // Plays one request through the handler and returns only when its outcome is settled. A
  // non-empty body_error stands for a body that could not be read, in which case the body text is
  // left empty by the callers.
  Answer Send(std::string method, std::vector<std::pair<std::string, std::string>> headers, std::string body,
              platform::Error body_error = {}) {
    http::Request r;
    r.method = std::move(method);
    r.path = "/api/cloudevents";
    for (auto& [name, value] : headers) r.headers.Add(name, value);
    r.body = std::move(body);
    r.body_error = std::move(body_error);
    // Both objects are shared with the callback, which keeps them alive for as long as the handler
    // holds on to it, even beyond this function.
    auto w = std::make_shared<http::BufferedResponse>();
    auto answer = std::make_shared<Answer>();
    const Handler h{.Logger = logger_, .Database = *database_, .BuildTime = "", .SHA1Ver = "", .RuntimeVersion = ""};
    h.CloudEvents(*w, r, [w, answer] {
      ++answer->done_calls;
      answer->body_complete_at_done = !w->body().empty();
    });
    // The write's completion may come from the writer's thread; Run on it waits for earlier writes.
    EXPECT_TRUE(database_->Writer().Run([](db::queries::Queries&) { return platform::Error(); }).ok());
    answer->status = w->status();
    answer->body = w->body();
    answer->headers = w->sent_header();
    return *answer;
  }

  // Headers of a minimal binary-mode event. Source and type are fixed, so two calls with the same
  // id describe the same event.
  static std::vector<std::pair<std::string, std::string>> Binary(std::string id) {
    return {{"ce-specversion", "1.0"}, {"ce-id", std::move(id)}, {"ce-source", "s"}, {"ce-type", "t"}};
  }

  // Members are destroyed in reverse order, so the database goes before the logger it was given
  // and before the directory that holds its file.
  testing::TempDir dir_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText, [](std::string_view) {}, [] { return log::Time{}; }};
  std::unique_ptr<db::Database> database_;
};

// The cases share one database and depend on their order. The first stores event a as eid 1, so
// the second must find it and answer eid 1 as a duplicate; the batch holds the same event twice,
// giving eid 2 once as new and once as a duplicate.
TEST_F(CloudEventsHandlerTest, EveryAnswerIsJsonAndEndsOnce) {
  const std::vector<std::pair<std::string, std::string>> batch{{"Content-Type", "application/cloudevents-batch+json"}};
  const std::string event = R"({"specversion":"1.0","id":"b","source":"s","type":"t","data":{}})";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    platform::Error body_error;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"stored", "POST", Binary("a"), R"({"Key":1})", {}, 200, R"({"eid": 1, "duplicate": false})"},
      {"redelivered", "POST", Binary("a"), R"({"Key":1})", {}, 200, R"({"eid": 1, "duplicate": true})"},
      {"batch", "POST", batch, "[" + event + "," + event + "]", {}, 200,
       R"([{"eid": 2, "duplicate": false}, {"eid": 2, "duplicate": true}])"},
      {"empty batch", "POST", batch, "[]", {}, 200, "[]"},
      {"method", "DELETE", Binary("x"), "{}", {}, 405, R"({"error": "method DELETE not allowed: events are posted"})"},
      {"too large", "POST", Binary("x"), "", http::ErrBodyTooLarge(), 413,
       R"({"error": "request body larger than the limit of 1048576 bytes"})"},
      {"unreadable", "POST", Binary("x"), "", platform::Error::New("unexpected EOF"), 400,
       R"({"error": "request body could not be read: unexpected EOF"})"},
      {"invalid", "POST", Binary(""), "{}", {}, 400, R"({"error": "id: required and must not be empty"})"},
      {"unsupported", "POST", {{"Content-Type", "text/plain"}}, "x", {}, 415,
       R"({"error": "Content-Type \"text/plain\" is neither application/cloudevents+json, )"
       R"x(application/cloudevents-batch+json nor JSON data with ce- headers (binary mode)"})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Send(c.method, c.headers, c.body, c.body_error);
    // A count of exactly one catches both a path that forgets to finish, which would leave a
    // client waiting, and one that finishes twice.
    EXPECT_EQ(a.done_calls, 1);
    EXPECT_TRUE(a.body_complete_at_done);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    // Allow belongs to the 405 answer alone; Get is expected to give an empty string for the
    // others.
    EXPECT_EQ(a.headers.Get("Allow"), c.status == 405 ? "POST" : "");
  }
}

TEST_F(CloudEventsHandlerTest, AFailedWriteAnswers500) {
  // Removing the table after the migrations makes the insert itself fail, while the request stays
  // valid and passes every earlier check.
  auto dropped = database_->DB().ExecContext(platform::Context::Background(), "DROP TABLE \"Events\"");
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  const Answer a = Send("POST", Binary("a"), "{}");
  EXPECT_EQ(a.done_calls, 1);
  EXPECT_EQ(a.status, 500);
  // The database's own message is passed on to the client after the fixed prefix.
  EXPECT_EQ(a.body, R"x({"error": "unable to store the events: SQL logic error: no such table: Events (1)"})x");
}

}  // namespace
}  // namespace vmledger::server::handler
