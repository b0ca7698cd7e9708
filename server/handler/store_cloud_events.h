#pragma once
// Storing the events of one CloudEvents request as one write: each event that a stored row already
// is, by Source and CloudId or else by Vcenter and EventKey, is answered with that row (a
// redelivery, perhaps with a new id), every other one is inserted with its classification.
// The write runs on the writer, so lookups and inserts of all requests take turns and two copies
// of one event can never both be inserted; an error undoes the whole request's write.

#include <cstdint>
#include <memory>
#include <vector>

#include "db/queries/models.h"
#include "db/writer.h"

namespace vmledger::server::handler {

struct StoredEvent {
  std::int64_t eid = 0;
  bool duplicate = false;  // an existing row answered; nothing was inserted
};

// The write for `rows`. Once it is committed, `out` holds one StoredEvent per row, in order; after
// an error its contents mean nothing. A row equal in Source and CloudId, or in Vcenter and
// EventKey, to an earlier one of the same request is a redelivery of it. An EventKey of "0" is one
// the sender did not give, and a row without a Vcenter has no vCenter to compare: neither
// identifies the event.
db::Writer::Op StoreCloudEvents(std::vector<db::queries::CreateEventParams> rows,
                                std::shared_ptr<std::vector<StoredEvent>> out);

}  // namespace vmledger::server::handler
