#include <string>

#include "server/handler/handler.h"

namespace vmledger::server::handler {

void Handler::VmUpdate(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  if (r.body_error) {
    w.WriteHeader(500);
    // A failed write means the client has gone; there is no one left to tell.
    w.Write("Invalid data received").IgnoreError();
    return;
  }
  Logger.Debug("received update request", "body", r.body);

  std::string answer = "Update Request (" + std::to_string(r.body.size()) + "): ";
  answer += r.body;
  answer += '\n';
  w.WriteHeader(200);
  w.Write(answer).IgnoreError();
}

}  // namespace vmledger::server::handler
