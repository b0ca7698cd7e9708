/*
 * Wraps request handlers in a credentials check and in browser security headers. Each returned
 * wrapper owns the handler inside it, and `done` has one owner at a time: it moves on to the
 * wrapped handler, or a refusal calls it itself.
 */
#include "server/middleware/access.h"

#include <utility>

namespace vmledger::server::middleware {

namespace http = platform::http;

http::AsyncHandler RequireCredentials(std::shared_ptr<const Credentials> credentials, http::AsyncHandler handler) {
  // Decided once, when the wrapper is built: an open side gets its handler back as it is, with no
  // check per request.
  if (credentials->open()) return handler;
  return [credentials = std::move(credentials), handler = std::move(handler)](http::ResponseWriter& w,
                                                                            const http::Request& r, http::Done done) {
    if (credentials->Grants(r.headers.Get("Authorization"))) return handler(w, r, std::move(done));
    // Add, not Set, so that one scheme's challenge does not replace another's.
    for (const std::string& challenge : credentials->challenges()) w.header().Add("WWW-Authenticate", challenge);
    w.header().Set("Content-Type", "application/json");
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(401);
    w.WriteStatic(R"({"error":"unauthorized: this endpoint needs credentials"})").IgnoreError();  // client gone
    done();
  };
}

http::AsyncHandler SecurityHeaders(http::AsyncHandler handler) {
  return [handler = std::move(handler)](http::ResponseWriter& w, const http::Request& r, http::Done done) {
    w.header().Set("Content-Security-Policy", kContentSecurityPolicy);
    w.header().Set("X-Content-Type-Options", "nosniff");
    handler(w, r, std::move(done));
  };
}

}  // namespace vmledger::server::middleware
