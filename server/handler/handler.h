#pragma once
// Handler serves the home page and the event-intake endpoints. One Handler is made by the
// router and shared read-only by all requests; the logger and the database must outlive it.

#include <memory>
#include <string>
#include <string_view>

#include "internal/metrics/metrics.h"
#include "log/log.h"
#include "platform/http/http.h"

namespace vmledger::db {
class Database;
}

namespace vmledger::server::handler {

struct Handler {
  log::Logger& Logger;
  db::Database& Database;
  std::string BuildTime;
  std::string SHA1Ver;
  std::string RuntimeVersion;
  // Counts the outcome of every request to "/api/event/vm/create"; null counts nothing.
  const metrics::Intake* Metrics = nullptr;
  // Counts the outcome of every event posted to "/api/cloudevents"; null counts nothing.
  const metrics::Intake* CloudEventsMetrics = nullptr;
  // Counts the kind of every event "/api/cloudevents" accepts; null counts nothing.
  const metrics::EventKinds* CloudEventKinds = nullptr;
  // The home page rendered once from the three values above (RenderHomePage): nothing on it
  // changes while the process runs, so every request is answered with these bytes. Null: Home
  // renders the page for each request.
  std::shared_ptr<const std::string> HomePage = nullptr;

  // The build-information page (every path no other route takes).
  void Home(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // "/api/event/vm/create": decode, dump, store, answer with the stored row. The answer is
  // finished once the row is committed, on the database writer's side; `done` follows it.
  void VmCreate(platform::http::ResponseWriter& w, const platform::http::Request& r,
                platform::http::Done done) const;
  // "/api/event/vm/update": log and echo the body.
  void VmUpdate(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // "/api/cloudevents": the CloudEvents HTTP binding (binary, structured, batched); stores each
  // event not stored before and answers in JSON once the write is committed, calling `done` then.
  void CloudEvents(platform::http::ResponseWriter& w, const platform::http::Request& r,
                   platform::http::Done done) const;
};

// The page Home answers with for these values, as Index renders it when nothing is cancelled.
std::shared_ptr<const std::string> RenderHomePage(std::string_view build_time, std::string_view sha1_ver,
                                                  std::string_view runtime_version);

}  // namespace vmledger::server::handler
