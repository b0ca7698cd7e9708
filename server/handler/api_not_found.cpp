#include "server/handler/api_not_found.h"

#include "server/handler/api_json.h"

namespace vmledger::server::handler {

void ApiNotFound(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(404);
  // The path as sent is ASCII (percent-encoded), so the error text is valid JSON whatever was asked.
  w.Write(ErrorJson("no endpoint at " + r.raw_path)).IgnoreError();  // the client has gone
}

}  // namespace vmledger::server::handler
