#pragma once
// The wrappers that decide who may use a route and what the browser may do with its answer.
//
//  * RequireCredentials runs the wrapped handler only for requests that its Credentials grant
//    (every request, for a side without credentials). Any other request is answered 401 with a
//    WWW-Authenticate challenge per configured scheme and {"error": "..."}; the handler never
//    sees it. The Authorization header is read, never logged or copied.
//  * SecurityHeaders sets Content-Security-Policy (only this origin's scripts, styles, images and
//    connections; no framing, no plug-ins, no form posts elsewhere) and
//    "X-Content-Type-Options: nosniff" before the wrapped handler runs.
//
// Both are immutable and safe to call from any thread.

#include <memory>
#include <string_view>

#include "platform/http/http.h"
#include "server/middleware/credentials.h"

namespace vmledger::server::middleware {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

platform::http::AsyncHandler RequireCredentials(std::shared_ptr<const Credentials> credentials,
                                                platform::http::AsyncHandler handler);

platform::http::AsyncHandler SecurityHeaders(platform::http::AsyncHandler handler);

}  // namespace vmledger::server::middleware
