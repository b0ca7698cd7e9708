#pragma once
// "/ledger": the page of recorded machines; "/ledger/rows": its refreshing section alone, which
// the page fetches every few seconds; "/ledger/history/IID": one machine's history. GET and HEAD only (others get 405). Both read through the
// database's read queries. Shared read-only by all requests; the logger and the database must
// outlive it.

#include <string_view>

#include "db/queries/db.h"
#include "log/log.h"
#include "platform/http/http.h"

namespace vmledger::db {
class Database;
}  // namespace vmledger::db

namespace vmledger::server::handler {

// The filter of "/ledger" and "/ledger/rows" from their query: "vcenter", "datacenter", "cluster"
// and "name" ("+" is a space, as a form sends it; a parameter given twice takes its last value;
// other names are left alone). An error names a parameter whose percent-encoding is broken.
platform::Result<db::queries::InventoryFilter> ParseLedgerFilter(std::string_view raw_query);

// The most machines the page lists; the counts cover them all.
inline constexpr int kLedgerPageRows = 500;

struct LedgerPage {
  log::Logger& Logger;
  db::Database& Database;

  void Page(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  void Rows(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // "/ledger/history/IID": that machine's history; 404 for a machine not recorded or a path
  // that names none.
  void History(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
};

}  // namespace vmledger::server::handler
