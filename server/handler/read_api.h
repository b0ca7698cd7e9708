#pragma once
// The read API: the ledger's tables as JSON, for GET and HEAD (other methods get 405).
//   /api/inventory?after=IID&limit=N&state=S       the "Inventory" rows after IID, by Iid; S is
//                                                  all (the default), active or removed
//   /api/inventory/IID                             one row with its "updates", oldest first, or 404
//   /api/inventory.csv?state=S                     every row of state S as CSV (inventory_csv.h)
//   /api/events?processed=0|1&after=EID&limit=N    the "Events" rows after EID, by Eid
//   /api/openapi.json                              the OpenAPI 3.1 document of these endpoints and
//                                                  of /api/cloudevents (openapi/openapi.json)
// A listing answers {"items": [...], "next": key-or-null}: `next` is the last item's key when
// more rows follow, the `after` of the next page. `after` defaults to 0, `limit` to 100 (at most
// 1000). A malformed parameter gets 400 {"error": "..."} naming it; a failed read 500.
//
// Reads go through the database's read queries and never wait for the writer. One ReadApi is
// shared read-only by all requests; the logger and the database must outlive it.

#include "log/log.h"
#include "platform/http/http.h"

namespace vmledger::db {
class Database;
}

namespace vmledger::server::handler {

struct ReadApi {
  log::Logger& Logger;
  db::Database& Database;

  void Inventory(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  void InventoryCsv(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // Every path below "/api/inventory/".
  void InventoryItem(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  void Events(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // Every path below "/api/events/": there are no single events to read, so 404.
  void EventsItem(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // The embedded OpenAPI document, as built in.
  void OpenApi(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
};

}  // namespace vmledger::server::handler
