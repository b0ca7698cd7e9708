#include "server/handler/store_cloud_events.h"

#include <utility>

#include "platform/context/context.h"

namespace vmledger::server::handler {

db::Writer::Op StoreCloudEvents(std::vector<db::queries::CreateEventParams> rows,
                                std::shared_ptr<std::vector<StoredEvent>> out) {
  return [rows = std::move(rows), out = std::move(out)](db::queries::Queries& tx) -> platform::Error {
    // Accepted events are stored whether or not the sender waits for the answer.
    const platform::Context ctx = platform::Context::Background();
    out->clear();
    out->reserve(rows.size());
    for (const db::queries::CreateEventParams& row : rows) {
      auto existing = tx.FindEventEid(ctx, row.Source, row.CloudId);
      if (!existing) return existing.error();
      if (*existing) {
        out->push_back(StoredEvent{.eid = **existing, .duplicate = true});
        continue;
      }
      auto stored = tx.CreateEvent(ctx, row);
      if (!stored) return stored.error();
      out->push_back(StoredEvent{.eid = stored->Eid, .duplicate = false});
    }
    return {};
  };
}

}  // namespace vmledger::server::handler
