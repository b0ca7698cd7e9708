/*
 * Checks AccessOf against one table that pairs a route pattern with the side and the
 * security-header flag it must yield. A single loop walks the table, so covering another route
 * means adding a row.
 */
#include "server/router/route_access.h"

#include <gtest/gtest.h>

#include <string>

namespace vmledger::server::router {
namespace {

TEST(RouteAccessTest, EachRouteHasItsSideAndHeaders) {
  // A trailing slash makes a different pattern: "/api" expects no headers and "/api/" expects
  // them, while "/api/event/" and "/api/event" are the other way round.
  struct Case {
    std::string pattern;
    Side side;
    bool headers;
  } cases[] = {
      // Answers that stay as they are.
      {"", Side::kOpen, false},
      {"/", Side::kOpen, false},
      {"/api", Side::kOpen, false},
      {"/api/event/", Side::kOpen, false},
      {"/assets/", Side::kOpen, false},
      {"/api/event/vm/create", Side::kWrite, false},
      {"/api/event/vm/update", Side::kWrite, false},
      // The service's own.
      {"/api/cloudevents", Side::kWrite, true},
      {"/api/cloudevents/batch", Side::kWrite, true},
      {"/healthz", Side::kOpen, true},
      {"/readyz", Side::kOpen, true},
      {"/api/", Side::kOpen, true},
      {"/api/event", Side::kOpen, true},
      {"/metrics", Side::kRead, true},
      {"/ledger", Side::kRead, true},
      {"/ledger/rows", Side::kRead, true},
      {"/api/inventory", Side::kRead, true},
      {"/api/inventory/", Side::kRead, true},
      {"/api/events", Side::kRead, true},
      {"/api/events/", Side::kRead, true},
      // Routes nobody has listed are read-guarded: a new endpoint is never open by omission.
      {"/api/inventory.csv", Side::kRead, true},
      {"/api/openapi.json", Side::kRead, true},
      {"/api/cloudeventsx", Side::kRead, true},
      {"/api/event/vm/createx", Side::kRead, true},
      {"/anything", Side::kRead, true},
  };
  for (const Case& c : cases) {
    // A mismatch in any row is reported at the same source line, so the trace adds the pattern to
    // the message. EXPECT lets the remaining rows run.
    SCOPED_TRACE(c.pattern);
    const RouteAccess access = AccessOf(c.pattern);
    EXPECT_EQ(access.side, c.side);
    EXPECT_EQ(access.security_headers, c.headers);
  }
}

}  // namespace
}  // namespace vmledger::server::router
