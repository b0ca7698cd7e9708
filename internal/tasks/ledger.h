#pragma once
// The ledger's writes, each one transaction with the processed mark of the event behind it: a
// found machine's inventory row, unless the same machine of the same vCenter is recorded already,
// and the writes of a later step of its life.

#include <cstdint>

#include "db/queries/db.h"
#include "db/queries/models.h"
#include "internal/tasks/machine_life.h"
#include "platform/context/context.h"
#include "platform/error/error.h"

namespace vmledger::tasks {

struct LedgerEntry {
  std::int64_t iid = 0;  // the machine's row: the one just added, or the one found
  bool added = false;    // false: the machine was recorded before; no row was added
};

// Runs on `tx`, the queries of one write's transaction: finds the row of (Vcenter, VmId) of
// `record`, inserts `record` when there is none, and marks event `eid` processed. The first
// failing statement's error is returned, and the writer undoes the whole write.
platform::Result<LedgerEntry> RecordMachine(const db::queries::Queries& tx, const platform::Context& ctx,
                                            std::int64_t eid, const db::queries::CreateInventoryParams& record);

// Runs on `tx` like RecordMachine: makes the writes of one life step for the machine whose row is
// `iid` (none for a machine the ledger has no row for), then marks event `eid` processed. An
// adopted row takes the update, if any. Returns the row the writes went to (0 when none).
platform::Result<std::int64_t> ApplyLifeWrites(const db::queries::Queries& tx, const platform::Context& ctx,
                                               std::int64_t eid, std::int64_t iid, const LifeWrites& writes);

}  // namespace vmledger::tasks
