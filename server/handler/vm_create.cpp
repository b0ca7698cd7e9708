#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "db/db.h"
#include "server/handler/create_event_params.h"
#include "server/handler/handler.h"
#include "server/handler/pretty_print.h"
#include "server/models/cloud_event.h"
#include "server/models/date_time.h"

namespace vmledger::server::handler {
namespace {

namespace http = platform::http;

// What the write learns: the row stored, or why none was.
struct StoredRow {
  db::queries::Events row;
  platform::Error error;
};

void Answer(http::ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  // A failed write means the client has gone; there is no one left to tell.
  w.Write(body).IgnoreError();
}

}  // namespace

void Handler::VmCreate(http::ResponseWriter& w, const http::Request& r, http::Done done) const {
  const auto count = [counts = Metrics](metrics::IntakeOutcome outcome) {
    if (counts != nullptr) counts->Count(outcome);
  };
  if (r.body_error) {
    count(metrics::IntakeOutcome::kInvalid);
    Logger.Error("Invalid data received", "error", r.body_error);
    Answer(w, 500, "Invalid data received");
    return done();
  }
  Logger.Debug("received input data", "length", r.body.size());

  auto event = models::DecodeCloudEventReceived(r.body);
  if (!event) {
    Logger.Error("unable to decode json", "error", event.error());
    count(metrics::IntakeOutcome::kInvalid);
    http::WriteError(w, "Invalid JSON body", 400);
    return done();
  }
  Logger.Debug("successfully decoded JSON");

  prettyPrint({*event});

  // Whole seconds, rounded down (DateTime keeps them so); a time that does not parse is no
  // reason to lose the event.
  std::int64_t event_time = 0;
  if (auto parsed = models::ParseRfc3339(event->CloudEvent.Time)) {
    event_time = parsed->unix_seconds;
  } else {
    Logger.Warn("unable to convert cloud event time to timestamp", "error", parsed.error());
    event_time = UnixSecondsNow();
  }

  Logger.Debug("Creating database parameters");
  db::queries::CreateEventParams params = ToCreateEventParams(*event, event_time);
  Logger.Debug("database params", "params", params);

  // The insert must not depend on the client staying: once the event is accepted it is stored,
  // so it runs on a context of its own rather than the request's. The writer commits it off this
  // thread, so the connection's event loop serves the others meanwhile. The writer and the request
  // stay valid until done.
  // The writer only hands the outcome over: the answer is made by `answer`, on the connection's
  // loop.
  auto outcome = std::make_shared<StoredRow>();
  http::Done::Step answer = [&logger = Logger, &w, outcome, count] {
    if (outcome->error) {
      logger.Error("unable to perform database insert", "error", outcome->error);
      count(metrics::IntakeOutcome::kError);
      Answer(w, 500, "Error : " + outcome->error.message() + "\n");
    } else {
      logger.Debug("created database record", "insert_result", outcome->row);
      count(metrics::IntakeOutcome::kStored);
      Answer(w, 200, "Create Request : " + db::queries::FormatPlain(outcome->row) + "\n");
    }
  };
  Database.Writer().Submit(
      [params = std::move(params), outcome](db::queries::Queries& tx) {
        auto created = tx.CreateEvent(platform::Context::Background(), params);
        if (!created) return created.error();
        outcome->row = std::move(*created);
        return platform::Error();
      },
      [outcome, answer = std::move(answer), done = std::move(done)](platform::Error stored) mutable {
        outcome->error = std::move(stored);
        done(std::move(answer));
      });
}

}  // namespace vmledger::server::handler
