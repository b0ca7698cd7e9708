/*
 * Lets a synchronous handler serve where an asynchronous one is expected.
 */
#include "platform/http/http.h"

namespace vmledger::platform::http {

AsyncHandler ToAsync(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, const Request& r, Done done) {
    handler(w, r);
    // Not reached if the handler throws, leaving this copy uncalled.
    done();
  };
}

}  // namespace vmledger::platform::http
