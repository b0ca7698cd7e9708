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
  if (platform::Error error = tx.MarkEventProcessed(ctx, eid)) return error;
  return entry;
}

}  // namespace vmledger::tasks
