#pragma once
// The ledger's one write for a found machine: its inventory row, unless the same machine of the
// same vCenter is recorded already, and the processed mark of the event that reported it.

#include <cstdint>

#include "db/queries/db.h"
#include "db/queries/models.h"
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

}  // namespace vmledger::tasks
