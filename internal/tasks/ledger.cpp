/*
 * Writes the rows one event calls for and marks that event processed, on the transaction the
 * caller passes in. Each function stops at the first error and sets the mark last, so the mark is
 * reached only after the writes before it succeeded.
 */
#include "internal/tasks/ledger.h"

namespace vmledger::tasks {

platform::Result<LedgerEntry> RecordMachine(const db::queries::Queries& tx, const platform::Context& ctx,
                                            std::int64_t eid, const db::queries::CreateInventoryParams& record) {
  auto known = tx.FindInventoryByVcenterVmId(ctx, record.Vcenter, record.VmId);
  if (!known.ok()) return known.error();
  LedgerEntry entry;
  if (known->has_value()) {
    entry.iid = (*known)->Iid;
  } else {
    auto stored = tx.CreateInventory(ctx, record);
    if (!stored.ok()) return stored.error();
    entry = {.iid = stored->Iid, .added = true};
  }
  // Marked even when the row was there already, or a repeated creation event would stay
  // unprocessed.
  if (platform::Error error = tx.MarkEventProcessed(ctx, eid)) return error;
  return entry;
}

platform::Result<std::int64_t> ApplyLifeWrites(const db::queries::Queries& tx, const platform::Context& ctx,
                                               std::int64_t eid, std::int64_t iid, const LifeWrites& writes) {
  // Adoption comes first because its insert yields the id that the writes below need, in place of
  // the 0 passed for an unknown machine.
  if (writes.adopt) {
    auto stored = tx.CreateInventory(ctx, *writes.adopt);
    if (!stored.ok()) return stored.error();
    iid = stored->Iid;
  }
  if (writes.update) {
    db::queries::CreateUpdateParams update = *writes.update;
    update.InventoryId = {iid, true};
    if (auto stored = tx.CreateUpdate(ctx, update); !stored.ok()) return stored.error();
  }
  if (writes.current) {
    if (platform::Error error = tx.SetInventoryCurrent(ctx, iid, *writes.current)) return error;
  }
  if (writes.retire) {
    if (platform::Error error = tx.RetireInventory(ctx, iid, *writes.retire)) return error;
  }
  if (platform::Error error = tx.MarkEventProcessed(ctx, eid)) return error;
  return iid;
}

}  // namespace vmledger::tasks
