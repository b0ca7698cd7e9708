#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "platform/json/encode.h"
#include "server/handler/create_event_params.h"
#include "server/handler/handler.h"
#include "server/handler/store_cloud_events.h"
#include "server/models/cloudevents_binding.h"
#include "server/models/date_time.h"

namespace vmledger::server::handler {
namespace {

namespace http = platform::http;
namespace models = server::models;

void AnswerJson(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // A failed write means the client has gone; there is no one left to tell.
  w.Write(body).IgnoreError();
}

void AnswerError(http::ResponseWriter& w, int status, std::string_view message) {
  std::string body = "{\"error\": ";
  platform::json::AppendJsonString(body, message);
  body += "}";
  AnswerJson(w, status, body);
}

void AppendStored(std::string& out, const StoredEvent& stored) {
  out += "{\"eid\": ";
  platform::json::AppendInt(out, stored.eid);
  out += stored.duplicate ? ", \"duplicate\": true}" : ", \"duplicate\": false}";
}

void AppendIgnored(std::string& out, const models::EventClassification& c) {
  out += "{\"ignored\": true, \"class\": ";
  if (c.event_class.empty()) {
    out += "null";
  } else {
    platform::json::AppendJsonString(out, c.event_class);
  }
  out += ", \"reason\": ";
  platform::json::AppendJsonString(out, c.reason);
  out += "}";
}

// The answer for one event of the request: the row stored for it, or why it was ignored.
struct EventAnswer {
  bool ignored = false;
  models::EventClassification classification;  // of an ignored event
  std::size_t row = 0;                         // of a stored one: its index among the rows written
};

// One object for a single event, an array (in request order) for a batch.
std::string AnswerBody(const std::vector<EventAnswer>& answers, const std::vector<StoredEvent>& stored, bool batch) {
  std::string body;
  const auto append = [&](const EventAnswer& a) {
    if (a.ignored) {
      AppendIgnored(body, a.classification);
    } else {
      AppendStored(body, stored[a.row]);
    }
  };
  if (!batch) {
    append(answers.front());
    return body;
  }
  body += '[';
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) body += ", ";
    append(answers[i]);
  }
  body += ']';
  return body;
}

// The event's own time, already checked to be RFC 3339 when present; without it the time vCenter
// gave the event, and the time of receipt when there is neither.
std::int64_t EventTime(const models::Event& event) {
  if (event.Time.empty()) {
    return event.Data.CreatedTime.IsZero() ? UnixSecondsNow() : event.Data.CreatedTime.unix_seconds;
  }
  auto parsed = models::ParseRfc3339(event.Time);
  return parsed ? parsed->unix_seconds : UnixSecondsNow();
}

// What the write of a request learns: a row for each event stored, or why none was.
struct StoredEvents {
  std::vector<StoredEvent> events;
  platform::Error error;
};

// What the logging of one stored event needs after the request's own data may be gone.
struct EventIdentity {
  std::string id;
  std::string source;
};

}  // namespace

void Handler::CloudEvents(http::ResponseWriter& w, const http::Request& r, http::Done done) const {
  const auto count = [counts = CloudEventsMetrics](metrics::IntakeOutcome outcome, std::uint64_t n = 1) {
    if (counts != nullptr) counts->Count(outcome, n);
  };
  if (r.method != "POST") {
    count(metrics::IntakeOutcome::kInvalid);
    const std::string message = "method " + r.method + " not allowed: events are posted";
    Logger.Warn("refused cloud events", "status", 405, "error", message);
    w.header().Set("Allow", "POST");
    AnswerError(w, 405, message);
    return done();
  }
  if (r.body_error) {
    const bool too_large = r.body_error.Is(http::ErrBodyTooLarge());
    const int status = too_large ? 413 : 400;
    Logger.Warn("refused cloud events", "status", status, "error", r.body_error);
    count(metrics::IntakeOutcome::kInvalid);
    AnswerError(w, status,
                too_large ? "request body larger than the limit of 1048576 bytes"
                          : "request body could not be read: " + r.body_error.message());
    return done();
  }

  models::BindingResult parsed = models::ParseCloudEvents(r.headers.fields(), r.body);
  if (auto* refused = std::get_if<models::BindingRefusal>(&parsed)) {
    Logger.Warn("refused cloud events", "status", refused->status, "error", refused->message);
    count(metrics::IntakeOutcome::kInvalid);
    AnswerError(w, refused->status, refused->message);
    return done();
  }
  auto& message = std::get<models::BindingMessage>(parsed);
  const bool batch = message.mode == models::BindingMode::kBatched;
  if (message.events.empty()) {
    AnswerJson(w, 200, "[]");
    return done();
  }

  // Ignored events are answered in their place and cost nothing more: no row, no vCenter call.
  std::vector<db::queries::CreateEventParams> rows;
  std::vector<EventIdentity> keys;
  std::vector<EventAnswer> answers;
  answers.reserve(message.events.size());
  for (models::ReceivedEvent& received : message.events) {
    const models::EventClassification& c = received.classification;
    if (CloudEventKinds != nullptr) CloudEventKinds->Count(models::EventKindName(c.kind));
    if (c.kind == models::EventKind::kIgnored) {
      count(metrics::IntakeOutcome::kIgnored);
      Logger.Debug("ignored cloud event", "id", received.event.ID, "source", received.event.Source, "class",
                   c.event_class, "reason", c.reason);
      answers.push_back(EventAnswer{.ignored = true, .classification = c, .row = 0});
      continue;
    }
    answers.push_back(EventAnswer{.ignored = false, .classification = {}, .row = rows.size()});
    keys.push_back(EventIdentity{.id = received.event.ID, .source = received.event.Source});
    rows.push_back(ToClassifiedEventParams(received, EventTime(received.event)));
  }
  if (rows.empty()) {
    AnswerJson(w, 200, AnswerBody(answers, {}, batch));
    return done();
  }

  // The answer is made on the connection's loop, by `answer`, once the writer's thread has handed
  // the outcome over; until then the loop serves other connections, and the ResponseWriter stays
  // valid.
  auto outcome = std::make_shared<StoredEvents>();
  http::Done::Step answer = [&logger = Logger, &w, outcome, keys = std::move(keys), answers = std::move(answers),
                             batch, count] {
    if (outcome->error) {
      count(metrics::IntakeOutcome::kError, keys.size());
      logger.Error("unable to store cloud events", "error", outcome->error);
      return AnswerError(w, 500, "unable to store the events: " + outcome->error.message());
    }
    const std::vector<StoredEvent>& stored = outcome->events;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      count(stored[i].duplicate ? metrics::IntakeOutcome::kDuplicate : metrics::IntakeOutcome::kStored);
      logger.Debug("stored cloud event", "eid", stored[i].eid, "duplicate", stored[i].duplicate, "id", keys[i].id,
                   "source", keys[i].source);
    }
    AnswerJson(w, 200, AnswerBody(answers, stored, batch));
  };
  // The rows the write fills in live in `outcome`, and keep it alive.
  std::shared_ptr<std::vector<StoredEvent>> rows_out(outcome, &outcome->events);
  Database.Writer().Submit(StoreCloudEvents(std::move(rows), std::move(rows_out)),
                           [outcome, answer = std::move(answer), done = std::move(done)](platform::Error error) mutable {
                             outcome->error = std::move(error);
                             done(std::move(answer));
                           });
}

}  // namespace vmledger::server::handler
