// change: a reconfiguration, read again from vCenter.
#include "internal/tasks/life_values.h"
#include "internal/tasks/machine_life.h"

namespace vmledger::tasks {

using life_internal::Text;
using life_internal::Figure;
using life_internal::Disk;
using life_internal::UpdateFor;
using life_internal::NoteChange;
using life_internal::UpdatedOrUnchanged;

LifeWrites ChangeStep(const db::queries::Inventory& known, const ReportedMachine& now, const LifeEvent& event) {

  const db::queries::InventoryCurrent before = CurrentOf(known);
  db::queries::InventoryCurrent after = before;
  if (now && now->sizing) {
    // A figure vCenter does not give (0) says nothing about the machine: the known one stays.
    if (auto v = Figure(now->sizing->vcpus); v.Valid) after.Vcpus = v;
    if (auto v = Figure(now->sizing->ram_mb); v.Valid) after.Ram = v;
    if (auto v = Disk(now->sizing->disk_gib); v.Valid) after.ProvisionedDisk = v;
  } else {
    // Without vCenter's configuration, the figures the event carried are all there is.
    if (event.new_vcpus.Valid) after.Vcpus = event.new_vcpus;
    if (event.new_ram.Valid) after.Ram = event.new_ram;
  }
  if (now) after.ResourcePool = Text(now->resource_pool);

  std::string changes;
  NoteChange(changes, "vcpus", before.Vcpus, after.Vcpus);
  NoteChange(changes, "ram", before.Ram, after.Ram);
  NoteChange(changes, "disk", before.ProvisionedDisk, after.ProvisionedDisk);
  NoteChange(changes, "pool", before.ResourcePool, after.ResourcePool);

  db::queries::CreateUpdateParams update = UpdateFor(event, "reconfigure");
  update.NewVcpus = after.Vcpus;
  update.NewRam = after.Ram;
  update.NewProvisionedDisk = after.ProvisionedDisk;
  update.NewResourcePool = after.ResourcePool;
  return UpdatedOrUnchanged(std::move(update), after, std::move(changes));
}

}  // namespace vmledger::tasks
