/*
 * Builds the write that stores one request's events and tells redeliveries from new rows.
 * StoreCloudEvents only returns the operation; when it runs, each row is looked up with
 * StoredBefore through the same `tx` that inserts, so an earlier row of the same request is found
 * too. The results go to the shared `out`, in the order of the rows.
 */
#include "server/handler/store_cloud_events.h"

#include <optional>
#include <utility>

#include "platform/context/context.h"

namespace vmledger::server::handler {
namespace {

// The row stored before that `row` is a delivery of, if any.
platform::Result<std::optional<std::int64_t>> StoredBefore(const db::queries::Queries& tx, const platform::Context& ctx,
                                                           const db::queries::CreateEventParams& row) {
  auto by_id = tx.FindEventEid(ctx, row.Source, row.CloudId);
  // An error and a hit both end the search; only a miss goes on to the second key.
  if (!by_id.ok() || by_id->has_value()) return by_id;
  if (!row.Vcenter.Valid || !row.EventKey.Valid || row.EventKey.String == "0") return std::optional<std::int64_t>();
  return tx.FindEventEidByVcenterKey(ctx, row.Vcenter.String, row.EventKey.String);
}

}  // namespace

db::Writer::Op StoreCloudEvents(std::vector<db::queries::CreateEventParams> rows,
                                std::shared_ptr<std::vector<StoredEvent>> out) {
  return [rows = std::move(rows), out = std::move(out)](db::queries::Queries& tx) -> platform::Error {
    // Accepted events are stored whether or not the sender waits for the answer.
    const platform::Context ctx = platform::Context::Background();
    // Dropping earlier results keeps one entry per row even if the operation is run again.
    out->clear();
    out->reserve(rows.size());
    for (const db::queries::CreateEventParams& row : rows) {
      auto existing = StoredBefore(tx, ctx, row);
      if (!existing) return existing.error();
      // `existing` tests the lookup, `*existing` whether it found a row, and `**existing` is that
      // row's Eid.
      if (*existing) {
        out->push_back(StoredEvent{.eid = **existing, .duplicate = true});
        continue;
      }
      auto stored = tx.CreateClassifiedEvent(ctx, row);
      if (!stored) return stored.error();
      out->push_back(StoredEvent{.eid = stored->Eid, .duplicate = false});
    }
    return {};
  };
}

}  // namespace vmledger::server::handler
