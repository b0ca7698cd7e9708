// move: a migration or relocation. No move event carries where the machine went, so the pool,
// cluster and folder come from vCenter only.
#include "internal/tasks/life_values.h"
#include "internal/tasks/machine_life.h"

namespace vmledger::tasks {

using life_internal::Text;
using life_internal::UpdateFor;
using life_internal::NoteChange;
using life_internal::UpdatedOrUnchanged;

LifeWrites MoveStep(const db::queries::Inventory& known, const ReportedMachine& now, const LifeEvent& event) {
  if (!now) return WritesOf(LifeOutcome::kUnchanged);

  const db::queries::InventoryCurrent before = CurrentOf(known);
  db::queries::InventoryCurrent after = before;
  // A machine without a pool (a template) has none; an empty cluster or folder is one vCenter's
  // answer could not place, which says nothing about where the machine is.
  after.ResourcePool = Text(now->resource_pool);
  if (!now->cluster.empty()) after.Cluster = Text(now->cluster);
  if (!now->folder.empty()) after.Folder = Text(now->folder);

  std::string changes;
  NoteChange(changes, "pool", before.ResourcePool, after.ResourcePool);
  NoteChange(changes, "cluster", before.Cluster, after.Cluster);
  NoteChange(changes, "folder", before.Folder, after.Folder);

  db::queries::CreateUpdateParams update = UpdateFor(event, "relocate");
  update.NewResourcePool = after.ResourcePool;
  update.NewCluster = after.Cluster;
  update.NewFolder = after.Folder;
  return UpdatedOrUnchanged(std::move(update), after, std::move(changes));
}

}  // namespace vmledger::tasks
