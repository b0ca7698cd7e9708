/*
 * Answers the ledger's HTML pages from the database's read queries. Page and Rows share Serve,
 * which checks the method, parses the filter, loads the data and renders, and differ only in the
 * view they pass to it. History follows the same order for a single machine, taking its number
 * from the path instead of a filter from the query. Each body is rendered in full before headers
 * are set, so that a failure on the way can still choose its own status.
 */
#include "server/handler/ledger_page.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "components/views/ledger.h"
#include "db/db.h"
#include "platform/http/url_path.h"
#include "server/handler/api_query.h"

namespace vmledger::server::handler {
namespace {

namespace http = platform::http;
namespace views = components::views;

// False after answering 405.
bool MethodAllowed(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  // HTTP requires a 405 answer to name the methods that are allowed.
  w.header().Set("Allow", "GET, HEAD");
  http::WriteError(w, "Method Not Allowed", 405);
  return false;
}

// Fills `data` only after every read has succeeded; on an error it is left as it was and the first
// error is returned.
platform::Error Load(db::Database& database, const platform::Context& ctx, db::queries::InventoryFilter filter,
                     views::LedgerData& data) {
  db::queries::Queries& queries = database.ReadQueries();
  auto machines = queries.ListNewestInventory(ctx, kLedgerPageRows, filter);
  if (!machines.ok()) return machines.error();
  auto recorded = queries.CountInventory(ctx);
  if (!recorded.ok()) return recorded.error();
  // An empty filter matches every machine, so the count already read is used again and one query
  // is saved.
  auto matching = filter.empty() ? recorded : queries.CountInventoryMatching(ctx, filter);
  if (!matching.ok()) return matching.error();
  auto waiting = queries.CountUnprocessedEvents(ctx);
  if (!waiting.ok()) return waiting.error();
  // The filter is moved only here, after the last query that needs it; the view gets it along with
  // the rows.
  data = {.machines = std::move(*machines),
          .recorded = *recorded,
          .waiting = *waiting,
          .filter = std::move(filter),
          .matching = *matching};
  return {};
}

// Renders whole before anything is sent, so a failure can still answer 500 in its place.
template <typename Render>
void Serve(const LedgerPage& page, http::ResponseWriter& w, const http::Request& r, Render render) {
  if (!MethodAllowed(w, r)) return;
  auto filter = ParseLedgerFilter(r.raw_query);
  // A malformed query is answered before the database is touched, and with the parser's message,
  // unlike the read failure below, whose details go only to the log.
  if (!filter.ok()) return http::WriteError(w, filter.error().message(), 400);
  views::LedgerData data;
  if (platform::Error err = Load(page.Database, r.context, std::move(*filter), data)) {
    page.Logger.Error("Unable to read the ledger", "error", err);
    return http::WriteError(w, "Failed to read the ledger", 500);
  }
  std::string body;
  if (platform::Error err = render(data)(r.context, body)) {
    return http::WriteError(w, "Failed to render template", 500);
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // Keeps caches from storing the page, so a repeated fetch shows the rows as they are now.
  w.header().Set("Cache-Control", "no-store");
  // A failed write means the client has gone; there is no one left to tell.
  w.Write(body).IgnoreError();
}

}  // namespace

platform::Result<db::queries::InventoryFilter> ParseLedgerFilter(std::string_view raw_query) {
  db::queries::InventoryFilter filter;
  // Ties each parameter name to the filter member it sets, so a new filter needs an entry here as
  // well as its member.
  const std::pair<std::string_view, std::string*> fields[] = {{views::kLedgerFilterVcenter, &filter.vcenter},
                                                              {views::kLedgerFilterDatacenter, &filter.datacenter},
                                                              {views::kLedgerFilterCluster, &filter.cluster},
                                                              {views::kLedgerFilterName, &filter.name}};
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    // A copy, because "+" is replaced in place. That happens before decoding, so an encoded plus
    // survives: "a+b%2Bc" is read as "a b+c".
    std::string piece(raw_query.substr(0, amp));
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A form sends a space as "+".
    std::replace(piece.begin(), piece.end(), '+', ' ');
    const std::size_t eq = piece.find('=');
    const std::string_view text(piece);
    const std::optional<std::string> name = platform::http::UnescapePath(text.substr(0, eq));
    const std::optional<std::string> value =
        platform::http::UnescapePath(eq == std::string::npos ? std::string_view() : text.substr(eq + 1));
    // The check covers names the filter does not know too: broken encoding anywhere refuses the
    // whole query.
    if (!name || !value) return platform::Error::New("malformed query parameter \"" + piece.substr(0, eq) + "\"");
    // An unknown name matches no entry and is dropped. A repeated one overwrites, so
    // "name=a&name=b" filters by "b", and a final "name=" clears the filter again.
    for (const auto& [field, target] : fields) {
      if (*name == field) *target = *value;
    }
  }
  return filter;
}

void LedgerPage::Page(http::ResponseWriter& w, const http::Request& r) const {
  Serve(*this, w, r, [](const views::LedgerData& data) { return views::Ledger(data); });
}

void LedgerPage::History(http::ResponseWriter& w, const http::Request& r) const {
  if (!MethodAllowed(w, r)) return;
  // The path must be at least as long as the prefix, which the routing has to ensure: substr
  // throws on a shorter one. What follows must be digits only, so an empty rest or "12/" ends in
  // 404.
  const std::optional<std::int64_t> iid =
      ParseWholeNumber(std::string_view(r.path).substr(views::kLedgerHistoryPath.size()));
  if (!iid) return http::WriteError(w, "404 page not found", 404);
  auto machine = Database.ReadQueries().GetInventory(r.context, *iid);
  // Updates are read only for a machine that was found. Otherwise an empty, successful result
  // stands in, so the check below reports only real read errors.
  auto updates = machine.ok() && machine->has_value() ? Database.ReadQueries().ListUpdates(r.context, *iid)
                                                      : platform::Result<std::vector<db::queries::Updates>>(
                                                            std::vector<db::queries::Updates>{});
  // Comes before the test for a missing machine, so that a failed read answers 500 and is not
  // mistaken for a 404.
  if (!machine.ok() || !updates.ok()) {
    Logger.Error("Unable to read the ledger", "error", !machine.ok() ? machine.error() : updates.error());
    return http::WriteError(w, "Failed to read the ledger", 500);
  }
  // Must stay ahead of the rendering, which dereferences the optional machine.
  if (!machine->has_value()) return http::WriteError(w, "404 page not found", 404);
  std::string body;
  if (platform::Error err = views::LedgerHistory(**machine, *updates)(r.context, body)) {
    return http::WriteError(w, "Failed to render template", 500);
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  // A failed write means the client has gone; there is no one left to tell.
  w.Write(body).IgnoreError();
}

void LedgerPage::Rows(http::ResponseWriter& w, const http::Request& r) const {
  // Same filter and data as Page, so the refreshed section agrees with the full page for the same
  // query.
  Serve(*this, w, r, [](const views::LedgerData& data) { return views::LedgerSection(data); });
}

}  // namespace vmledger::server::handler
