#pragma once
// The answer for a path below "/api/" that no endpoint takes: 404 with
// {"error": "no endpoint at <path as sent>"} as application/json, whatever the method, so that a
// sender with a mistyped URL sees its events refused instead of answered by the home page.
// Stateless; safe to call from any thread.

#include "platform/http/http.h"

namespace vmledger::server::handler {

void ApiNotFound(platform::http::ResponseWriter& w, const platform::http::Request& r);

}  // namespace vmledger::server::handler
