// VmCreate and VmUpdate against a real database in a temporary directory, answered through the
// server's own buffered response writer.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "platform/http/response.h"
#include "server/handler/handler.h"
#include "tests/support/metrics_sample.h"
#include "tests/support/temp_dir.h"

namespace vmledger::server::handler {
namespace {

namespace http = platform::http;
using db::queries::Events;

// Finds the file under the directory named by the environment variable, or under the working
// directory if that is unset. Both checks are non-fatal, so a missing file marks the test as
// failed but returns an empty string and lets it go on.
std::string ReadFixture(const std::string& name) {
  const char* source_dir = std::getenv("VMLEDGER_SOURCE_DIR");
  EXPECT_NE(source_dir, nullptr);
  std::ifstream file(std::string(source_dir ? source_dir : ".") + "/tests/testdata/" + name);
  EXPECT_TRUE(file) << name;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whole seconds since the epoch, rounded down like the stored event times, so the two can be
// compared directly.
std::int64_t Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives each test an empty, migrated database, a log captured line by line and optional counters.
// Requests go in through Create or Post, and the results are read back through Stored, Latest and
// Lines.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::New(logger_, dir_ / "db.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error().message();
    database_ = std::move(*db);
    ASSERT_TRUE(db::RunMigrations(*database_).ok());
    // Drops what opening and migrating the database logged, so the tests can compare complete
    // lists of lines.
    lines_.clear();
  }

  // Builds a new handler for each request. The counters are attached only if metrics_ is set by
  // then, so a test that counts must register them before its first request.
  Handler MakeHandler() {
    return Handler{.Logger = logger_,
                   .Database = *database_,
                   .BuildTime = "",
                   .SHA1Ver = "",
                   .RuntimeVersion = "",
                   .Metrics = metrics_ ? &metrics_->vm_create : nullptr};
  }

  struct Answer {
    int status;
    std::string body;
    http::Headers headers;
  };
  // Takes the endpoint as a member pointer and reads the response as soon as the call returns.
  // That suits VmUpdate, which has no completion callback; VmCreate goes through Create instead.
  Answer Post(void (Handler::*endpoint)(http::ResponseWriter&, const http::Request&) const, std::string body,
              platform::Error body_error = {}) {
    http::Request r;
    r.method = "POST";
    r.body = std::move(body);
    r.body_error = std::move(body_error);
    http::BufferedResponse w;
    const Handler h = MakeHandler();
    (h.*endpoint)(w, r);
    return Answer{w.status(), std::string(w.body()), w.sent_header()};
  }
  // The response is read only after CreateAndWait returns, because the answer may be written on
  // another thread.
  Answer Create(std::string body, platform::Error body_error = {}) {
    http::Request r;
    r.method = "POST";
    r.body = std::move(body);
    r.body_error = std::move(body_error);
    http::BufferedResponse w;
    CreateAndWait(w, r);
    return Answer{w.status(), std::string(w.body()), w.sent_header()};
  }
  // VmCreate, returning once it is done with the answer (on whichever thread that happens).
  void CreateAndWait(http::BufferedResponse& w, const http::Request& r) {
    std::promise<void> answered;
    // The temporary handler is gone at the end of this statement, possibly before the answer is
    // given, so the rest of VmCreate's work must not refer back to it. The response and the
    // promise are held by callers until the wait ends.
    MakeHandler().VmCreate(w, r, [&answered] { answered.set_value(); });
    answered.get_future().wait();
  }

  // A failed query is recorded as a test failure and returned as an empty list, so a test
  // expecting no rows cannot pass by mistake.
  std::vector<Events> Stored() {
    auto rows = database_->Queries().ListUnprocessedEvents(platform::Context::Background());
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? *rows : std::vector<Events>{};
  }

  // The row inserted last.
  Events Latest() {
    // Starts from a default row, which is also what comes back if the table is empty. Ids grow
    // with each insert, so the highest one is the newest.
    Events latest;
    for (Events& e : Stored()) {
      if (e.Eid > latest.Eid) latest = std::move(e);
    }
    return latest;
  }

  // Each log line from "level=" on, without the line feed; the time and source are the logger's.
  // With `min_level` above DEBUG, only the lines at or above it.
  std::vector<std::string> Lines(std::string_view min_level = "DEBUG") const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (min_level != "DEBUG" && line.find(" level=DEBUG ") != std::string::npos) continue;
      const auto level = line.find("level=");
      const auto msg = line.find(" msg=");
      // Joins the level to everything from the message on, cutting out what lies between them. The
      // final -1 drops the line feed, so a line with level=WARN, a source and msg=x error=y comes
      // out as level=WARN msg=x error=y.
      out.push_back(line.substr(level, line.find(' ', level) - level) + line.substr(msg, line.size() - msg - 1));
    }
    return out;
  }

  testing::TempDir dir_;
  // Must outlive the logger, whose sink appends to it, and the database, which is given that
  // logger; being declared earlier ensures that.
  std::vector<std::string> lines_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText,
                      [this](std::string_view line) { lines_.emplace_back(line); }, [] { return log::Time{}; }};
  std::unique_ptr<db::Database> database_;
  platform::metrics::Registry registry_;
  std::unique_ptr<metrics::Service> metrics_;  // counted when set
};

TEST_F(IntakeTest, RealisticEventIsStoredAndEchoed) {
  const Answer a = Create(ReadFixture("vm_created_event.json"));
  EXPECT_EQ(a.status, 200);
  // Nullable columns print as a value and a flag in braces, the others bare. The lone 0 between
  // the user name and the datacenter id is Processed, since a new event has not been handled yet.
  const std::string row =
      "{1 8f0d4c52-6b1e-4a3e-9d7c-2b9e5a1f3c44 https://vcenter01.lab.example/sdk {1726279311 true} 8412329 "
      "{vm-1042 true} {8412331 true} {DC-Lab true} {Cluster-01 true} {VSPHERE.LOCAL\\svc-deploy true} 0 "
      "{datacenter-3 true} {domain-c8 true} {web-01 true}}";
  EXPECT_EQ(a.body, "Create Request : " + row + "\n");
  EXPECT_FALSE(a.headers.Has("Content-Type"));  // left to the server's detection

  const std::vector<Events> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // The echoed text must match what was really stored. This format ends at VmName, although the
  // row type has further columns such as EventClass.
  EXPECT_EQ(db::queries::FormatPlain(stored[0]), row);

  // The parameters are logged with field names, unlike the echo. The backslash in the user name
  // appears twice here because the logger escapes it inside a quoted value, while the response
  // body shows it once.
  const std::string params =
      "\"{CloudId:8f0d4c52-6b1e-4a3e-9d7c-2b9e5a1f3c44 Source:https://vcenter01.lab.example/sdk "
      "EventTime:{Int64:1726279311 Valid:true} ChainId:8412329 VmId:{String:vm-1042 Valid:true} "
      "VmName:{String:web-01 Valid:true} EventKey:{String:8412331 Valid:true} "
      "DatacenterId:{String:datacenter-3 Valid:true} DatacenterName:{String:DC-Lab Valid:true} "
      "ComputeResourceId:{String:domain-c8 Valid:true} ComputeResourceName:{String:Cluster-01 Valid:true} "
      "UserName:{String:VSPHERE.LOCAL\\\\svc-deploy Valid:true}}\"";
  // The length is taken from the fixture itself, so editing that file does not break this line.
  const std::vector<std::string> want = {
      "level=DEBUG msg=\"received input data\" length=" + std::to_string(ReadFixture("vm_created_event.json").size()),
      "level=DEBUG msg=\"successfully decoded JSON\"",
      "level=DEBUG msg=\"Creating database parameters\"",
      "level=DEBUG msg=\"database params\" params=" + params,
  };
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), want);
  // Only the start of the last line is compared; the row behind it is checked above through the
  // database.
  EXPECT_EQ(lines[4].rfind("level=DEBUG msg=\"created database record\" insert_result=\"{Eid:1 CloudId:8f0d", 0), 0u)
      << lines[4];
}

// Three outcomes are told apart. A readable time after the epoch is stored as given, one whose
// whole seconds are zero or negative becomes NULL, and a missing or unreadable one is replaced by
// the current time with a warning. Half a second after the epoch rounds down to 0 and so falls in
// the second group.
TEST_F(IntakeTest, EventTimeAndValidity) {
  struct Case {
    std::string name;
    std::string time;  // JSON value of "time", or empty for none
    std::int64_t want;  // -1: the current time
    bool valid;
  };
  const Case cases[] = {
      {"UTC with fraction, rounded down", "\"2024-09-14T02:01:51.999Z\"", 1726279311, true},
      {"numeric offset", "\"2024-09-14T04:01:51+02:00\"", 1726279311, true},
      {"first second after the epoch", "\"1970-01-01T00:00:01Z\"", 1, true},
      {"the epoch itself", "\"1970-01-01T00:00:00Z\"", 0, false},
      {"half a second after the epoch", "\"1970-01-01T00:00:00.5Z\"", 0, false},
      {"before 1970", "\"1969-07-20T20:17:40Z\"", -14182940, false},
      {"absent", "", -1, true},
      {"null", "null", -1, true},
      {"not a date-time", "\"yesterday\"", -1, true},
      {"no offset", "\"2024-09-14T02:01:51\"", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // An empty time leaves out the whole cloudEvent object, so the absent case also covers a body
    // without an event.
    const std::string body = c.time.empty() ? "{}" : R"({"cloudEvent":{"time":)" + c.time + "}}";
    // The clock is read on both sides of the request, because the stored time can be any second
    // between the two.
    const std::int64_t before = Now();
    const Answer a = Create(body);
    const std::int64_t after = Now();
    ASSERT_EQ(a.status, 200) << a.body;
    // Every case adds a row to the same database, so the newest one has to be picked.
    const Events stored = Latest();
    EXPECT_EQ(stored.EventTime.Valid, c.valid);
    if (c.want == -1) {
      EXPECT_GE(stored.EventTime.Int64, before);
      EXPECT_LE(stored.EventTime.Int64, after);
      const std::vector<std::string> lines = Lines("WARN");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("level=WARN msg=\"unable to convert cloud event time to timestamp\" error=", 0), 0u)
          << lines[0];
    } else {
      // An invalid time is stored as NULL and reads back as 0.
      EXPECT_EQ(stored.EventTime.Int64, c.valid ? c.want : 0);
      // A time at or before the epoch was read successfully, so it is dropped without a warning.
      EXPECT_TRUE(Lines("WARN").empty());
    }
  }
}

TEST_F(IntakeTest, EmptyBodiesStoreEmptyEvents) {
  // A JSON null counts as an empty event, and empty strings for the VM and user names must end up
  // as NULL, just as if they were absent.
  for (const char* body : {"{}", "null", R"({"cloudEvent":{"data":{"Vm":{"Name":""},"UserName":""}}})"}) {
    SCOPED_TRACE(body);
    const Answer a = Create(body);
    ASSERT_EQ(a.status, 200);
    const Events e = Latest();
    const std::string time = std::to_string(e.EventTime.Int64);
    // The three spaces after the id surround an empty CloudId and an empty Source. The event key
    // is the exception among the nullable columns: a missing number is stored as a valid 0, not as
    // NULL. The time is copied from the stored row, since it came from the clock.
    EXPECT_EQ(a.body, "Create Request : {" + std::to_string(e.Eid) + "   {" + time +
                          " true} 0 { false} {0 true} { false} { false} { false} 0 { false} { false} { false}}\n");
  }
}

TEST_F(IntakeTest, BodiesThatDoNotDecodeAreRefused) {
  // These cover empty and blank input, text after a complete value, and wrong types. The chain id
  // must be a whole JSON number, so both the string 5 and the number 1.5 are refused.
  for (const char* body : {"", "   ", "{} x", R"({"cloudEvent":{"data":{"ChainId":"5"}}})",
                           R"({"cloudEvent":{"data":{"ChainId":1.5}}})", "[]", R"({"cloudEvent":{"id":7}})"}) {
    SCOPED_TRACE(body);
    lines_.clear();
    const Answer a = Create(body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Invalid JSON body\n");
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
    const std::vector<std::string> lines = Lines();
    // Exactly two lines show that handling stopped at decoding, before any database parameters
    // were built.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("level=DEBUG msg=\"received input data\" length=", 0), 0u);
    EXPECT_EQ(lines[1].rfind("level=ERROR msg=\"unable to decode json\" error=", 0), 0u) << lines[1];
  }
  // Checked once after the loop, so a row stored by any of the bodies would be noticed.
  EXPECT_TRUE(Stored().empty());
}

TEST_F(IntakeTest, UnreadableBody) {
  // The body text is valid JSON on purpose: a read error must win over whatever part of the body
  // arrived.
  const Answer a = Create("{}", platform::Error::New("http: request body too large"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Invalid data received");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=ERROR msg=\"Invalid data received\" error=\"http: request body too large\""}));
  EXPECT_TRUE(Stored().empty());

  lines_.clear();
  // VmUpdate gives the same answer to an unreadable body but logs nothing about it.
  const Answer u = Post(&Handler::VmUpdate, "hello", platform::Error::New("unexpected EOF"));
  EXPECT_EQ(u.status, 500);
  EXPECT_EQ(u.body, "Invalid data received");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(IntakeTest, InsertFailureIsAnswered) {
  // With the table gone the body still decodes, so the failure comes from the insert and not from
  // an earlier step.
  ASSERT_TRUE(database_->DB().ExecContext(platform::Context::Background(), R"(DROP TABLE "Events")").ok());
  lines_.clear();
  const Answer a = Create("{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.rfind("Error : ", 0), 0u) << a.body;
  EXPECT_NE(a.body.find("no such table"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.back(), '\n');
  const std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  // Only the last line is examined, as the usual debug lines come before the error.
  EXPECT_EQ(lines.back().rfind("level=ERROR msg=\"unable to perform database insert\" error=", 0), 0u)
      << lines.back();
}

// Every request ends in one outcome: stored, invalid (the body does not decode or could not be
// read), or error (the insert failed).
TEST_F(IntakeTest, EachOutcomeIsCounted) {
  auto service = metrics::Service::Register(registry_, {}, [] { return platform::Result<std::int64_t>(0); });
  ASSERT_TRUE(service.ok());
  metrics_ = std::move(*service);
  EXPECT_EQ(Create("{}").status, 200);
  EXPECT_EQ(Create("null").status, 200);
  EXPECT_EQ(Create("{\"cloudEvent\": 7}").status, 400);
  // An unreadable body is answered with 500 yet counted as invalid, so the outcome label cannot be
  // derived from the status alone.
  EXPECT_EQ(Create("", platform::Error::New("unexpected EOF")).status, 500);
  // Has to come after the successful requests, since from here on every insert fails.
  ASSERT_TRUE(database_->DB().ExecContext(platform::Context::Background(), R"(DROP TABLE "Events")").ok());
  EXPECT_EQ(Create("{}").status, 500);

  using vmledger::testing::SampleValue;
  const std::string prefix = R"(vmledger_events_received_total{endpoint="/api/event/vm/create",outcome=)";
  EXPECT_EQ(SampleValue(registry_, prefix + R"("stored"})"), 2);
  // One for the body that did not decode and one for the body that could not be read.
  EXPECT_EQ(SampleValue(registry_, prefix + R"("invalid"})"), 2);
  EXPECT_EQ(SampleValue(registry_, prefix + R"("error"})"), 1);
  // A counter cannot be negative, so -1 stands for a series that does not exist, as opposed to one
  // that is still 0.
  EXPECT_EQ(SampleValue(registry_, prefix + R"("duplicate"})"), -1) << "this endpoint never has duplicates";
}

TEST_F(IntakeTest, InsertOutlivesACancelledRequest) {
  auto [context, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Cancelled before the request starts, as if the client had already gone. The event must be
  // stored all the same, because the sender's departure does not make it less real; the home page,
  // by contrast, gives up in this situation.
  cancel();
  http::Request r;
  r.body = "{}";
  r.context = context;
  http::BufferedResponse w;
  CreateAndWait(w, r);
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Stored().size(), 1u);
}

// The number in parentheses counts bytes, not characters. In the last case the accented letter
// takes two bytes, so the text comes to 13 and its line feed makes 14; the answer then adds a line
// feed of its own after the one echoed.
TEST_F(IntakeTest, UpdateEchoesTheBody) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"hello", "Update Request (5): hello\n"},
      {"", "Update Request (0): \n"},
      {"caf\xC3\xA9 {\"a\":1}\n", "Update Request (14): caf\xC3\xA9 {\"a\":1}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    lines_.clear();
    const Answer a = Post(&Handler::VmUpdate, c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.want);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("level=DEBUG msg=\"received update request\" body=", 0), 0u) << lines[0];
  }
  // Update requests are only echoed and logged; they leave no row behind.
  EXPECT_TRUE(Stored().empty());
}

}  // namespace
}  // namespace vmledger::server::handler
