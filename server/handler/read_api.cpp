/*
 * Serves the ledger's read endpoints. The handlers that read data check the method, then the path
 * or query, then read through the database's read queries, and write no status until the body is
 * complete, so a failed read can still become a 500. Listings ask for one row more than the page
 * holds and Page turns that extra row into the `next` key; the CSV export walks the same listing
 * in chunks, by the same key.
 */
#include "server/handler/read_api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "server/handler/api_json.h"
#include "server/handler/api_query.h"
#include "server/handler/inventory_csv.h"

namespace vmledger::server::handler {
namespace {

namespace http = platform::http;

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 1000;
// Below the std::int64_t maximum, which has 19 digits, so a key in this range cannot overflow.
constexpr std::int64_t kMaxKey = 999'999'999'999'999'999;  // the largest 18-digit number
constexpr std::string_view kInventoryPrefix = "/api/inventory/";
// In the order of db::queries::InventoryState.
constexpr std::string_view kStates[] = {"all", "active", "removed"};

void Answer(http::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  // Keeps a browser from guessing another content type for the body.
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // A failed write means the client has gone; there is no one left to tell.
  w.Write(body).IgnoreError();
}

void AnswerError(http::ResponseWriter& w, int status, std::string_view message) {
  Answer(w, status, ErrorJson(message));
}

// False after answering 405.
bool MethodAllowed(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  // HTTP wants a 405 to list the permitted methods in Allow.
  w.header().Set("Allow", "GET, HEAD");
  AnswerError(w, 405, "method " + r.method + " not allowed; use GET or HEAD");
  return false;
}

// A listing's page: `limit` + 1 rows were read, so a row beyond the limit says that more follow.
template <typename Row, typename KeyOf>
std::string Page(std::vector<Row> rows, std::int64_t limit, KeyOf key_of) {
  std::optional<std::int64_t> next;
  // With a limit of 100, 101 rows were asked for. If 101 came, the last is cut and `next` is the
  // key of the 100th, so the following page begins with the row cut here. With 100 or fewer `next`
  // stays empty. The limit must be at least 1, or back() would have no row to refer to.
  if (static_cast<std::int64_t>(rows.size()) > limit) {
    rows.resize(static_cast<std::size_t>(limit));
    next = key_of(rows.back());
  }
  return PageJson(rows, next);
}

std::int64_t ValueOr(const QueryValues& values, std::string_view name, std::int64_t fallback) {
  // The fallback is for an absent parameter only; one given as 0 stays 0.
  const auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

}  // namespace

void ReadApi::Inventory(http::ResponseWriter& w, const http::Request& r) const {
  if (!MethodAllowed(w, r)) return;
  auto query =
      ParseQuery(r.raw_query, {{"after", 0, kMaxKey}, {"limit", 1, kMaxLimit}}, {{"state", kStates}});
  if (!query.ok()) return AnswerError(w, 400, query.error().message());
  const std::int64_t limit = ValueOr(*query, "limit", kDefaultLimit);
  // The value of `state` is its position in kStates, cast straight to the enum: "removed" gives 2,
  // an absent parameter 0, which is "all". Reordering one of the two lists alone would select the
  // wrong rows.
  const auto state = static_cast<db::queries::InventoryState>(ValueOr(*query, "state", 0));

  auto rows = Database.ReadQueries().ListInventory(r.context, ValueOr(*query, "after", 0), limit + 1, state);
  if (!rows.ok()) {
    // The cause goes to the log; the client gets a fixed text without database details.
    Logger.Error("Unable to read the inventory", "error", rows.error());
    return AnswerError(w, 500, "unable to read the inventory");
  }
  Answer(w, 200, Page(std::move(*rows), limit, [](const db::queries::Inventory& row) { return row.Iid; }));
}

void ReadApi::InventoryCsv(http::ResponseWriter& w, const http::Request& r) const {
  if (!MethodAllowed(w, r)) return;
  auto query = ParseQuery(r.raw_query, {}, {{"state", kStates}});
  if (!query.ok()) return AnswerError(w, 400, query.error().message());
  const auto state = static_cast<db::queries::InventoryState>(ValueOr(*query, "state", 0));

  // Read whole before answering, a page of rows at a time, so that a failure still gets a status.
  std::string body = InventoryCsvHeader();
  // Each pass takes up to 1000 rows after the last Iid seen, and a shorter page ends the walk.
  // 2500 rows take passes of 1000, 1000 and 500; exactly 2000 need a third, empty one. So back()
  // is reached only with a full page, and the walk depends on the rows coming in order of Iid.
  for (std::int64_t after = 0;;) {
    auto rows = Database.ReadQueries().ListInventory(r.context, after, kMaxLimit, state);
    if (!rows.ok()) {
      Logger.Error("Unable to read the inventory", "error", rows.error());
      return AnswerError(w, 500, "unable to read the inventory");
    }
    for (const db::queries::Inventory& row : *rows) AppendInventoryCsv(body, row);
    if (static_cast<std::int64_t>(rows->size()) < kMaxLimit) break;
    after = rows->back().Iid;
  }
  w.header().Set("Content-Type", "text/csv; charset=utf-8; header=present");
  w.header().Set("Content-Disposition", "attachment; filename=\"inventory.csv\"");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  // A failed write means the client has gone; there is no one left to tell.
  w.Write(body).IgnoreError();
}

void ReadApi::InventoryItem(http::ResponseWriter& w, const http::Request& r) const {
  if (!MethodAllowed(w, r)) return;
  // The route must guarantee the prefix, since it is cut by length without a comparison:
  // "/api/inventory/42" leaves "42", and substr throws for a path shorter than the prefix.
  const std::string_view id = std::string_view(r.path).substr(kInventoryPrefix.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return AnswerError(w, 404, "not found");
  const std::optional<std::int64_t> iid = ParseWholeNumber(id);
  if (!iid) return AnswerError(w, 400, "inventory id \"" + std::string(id) + "\" must be a whole number");
  // An item takes no parameters, so the query is parsed only for its errors.
  if (auto query = ParseQuery(r.raw_query, {}); !query.ok()) return AnswerError(w, 400, query.error().message());

  auto row = Database.ReadQueries().GetInventory(r.context, *iid);
  if (!row.ok()) {
    Logger.Error("Unable to read the inventory", "error", row.error());
    return AnswerError(w, 500, "unable to read the inventory");
  }
  // Two layers: `row` tells whether the read worked, `*row` whether there is such an item.
  // Checking before the updates are read spares an unknown id the second query.
  if (!row->has_value()) return AnswerError(w, 404, "no inventory item " + std::to_string(*iid));
  auto updates = Database.ReadQueries().ListUpdates(r.context, *iid);
  if (!updates.ok()) {
    Logger.Error("Unable to read the inventory", "error", updates.error());
    return AnswerError(w, 500, "unable to read the inventory");
  }
  Answer(w, 200, ItemJson(**row, *updates));
}

void ReadApi::Events(http::ResponseWriter& w, const http::Request& r) const {
  if (!MethodAllowed(w, r)) return;
  auto query =
      ParseQuery(r.raw_query, {{"processed", 0, 1}, {"after", 0, kMaxKey}, {"limit", 1, kMaxLimit}});
  if (!query.ok()) return AnswerError(w, 400, query.error().message());
  const std::int64_t limit = ValueOr(*query, "limit", kDefaultLimit);
  std::optional<std::int64_t> processed;
  // ValueOr would not do here: an absent parameter must stay distinct from processed=0, so it is
  // passed on as an empty optional.
  if (const auto it = query->find("processed"); it != query->end()) processed = it->second;

  auto rows = Database.ReadQueries().ListEvents(r.context, ValueOr(*query, "after", 0), limit + 1, processed);
  if (!rows.ok()) {
    Logger.Error("Unable to read the events", "error", rows.error());
    return AnswerError(w, 500, "unable to read the events");
  }
  Answer(w, 200, Page(std::move(*rows), limit, [](const db::queries::Events& row) { return row.Eid; }));
}

void ReadApi::EventsItem(http::ResponseWriter& w, const http::Request& r) const {
  // Checked first, so a POST below this path gets 405 rather than 404.
  if (!MethodAllowed(w, r)) return;
  AnswerError(w, 404, "not found");
}

}  // namespace vmledger::server::handler
