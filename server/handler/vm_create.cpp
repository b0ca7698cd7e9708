#include <cstdint>
#include <string>

#include "db/db.h"
#include "server/handler/create_event_params.h"
#include "server/handler/handler.h"
#include "server/handler/pretty_print.h"
#include "server/models/cloud_event.h"
#include "server/models/date_time.h"

namespace vmledger::server::handler {
namespace {

namespace http = platform::http;

void Answer(http::ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  // A failed write means the client has gone; there is no one left to tell.
  w.Write(body).IgnoreError();
}

}  // namespace

void Handler::VmCreate(http::ResponseWriter& w, const http::Request& r) const {
  const auto count = [this](metrics::IntakeOutcome outcome) {
    if (Metrics != nullptr) Metrics->Count(outcome);
  };
  if (r.body_error) {
    count(metrics::IntakeOutcome::kInvalid);
    Logger.Error("Invalid data received", "error", r.body_error);
    return Answer(w, 500, "Invalid data received");
  }
  Logger.Debug("received input data", "length", r.body.size());

  auto event = models::DecodeCloudEventReceived(r.body);
  if (!event) {
    Logger.Error("unable to decode json", "error", event.error());
    count(metrics::IntakeOutcome::kInvalid);
    return http::WriteError(w, "Invalid JSON body", 400);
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
  const db::queries::CreateEventParams params = ToCreateEventParams(*event, event_time);
  Logger.Debug("database params", "params", params);

  // The insert must not depend on the client staying: once the event is accepted it is stored,
  // so it runs on a context of its own rather than the request's.
  auto record = Database.Queries().CreateEvent(platform::Context::Background(), params);
  if (!record) {
    Logger.Error("unable to perform database insert", "error", record.error());
    count(metrics::IntakeOutcome::kError);
    return Answer(w, 500, "Error : " + record.error().message() + "\n");
  }
  Logger.Debug("created database record", "insert_result", *record);
  count(metrics::IntakeOutcome::kStored);
  Answer(w, 200, "Create Request : " + db::queries::FormatPlain(*record) + "\n");
}

}  // namespace vmledger::server::handler
