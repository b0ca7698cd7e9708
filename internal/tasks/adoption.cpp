// A machine the ledger meets first through a later event: its row comes from vCenter alone.
#include "internal/tasks/life_values.h"
#include "internal/tasks/machine_life.h"

namespace vmledger::tasks {

using life_internal::Text;
using life_internal::Figure;
using life_internal::Disk;

// Sets neither an event key nor an event id: the event at hand is a later step of the machine, not
// its creation.
db::queries::CreateInventoryParams AdoptedRecord(const VcenterView& now, const LifeEvent& event) {
  db::queries::CreateInventoryParams record;
  record.Name = now.name;
  record.Vcenter = event.vcenter;
  record.VmId = {event.vm_id, true};
  // The event's time is not used when vCenter gives no creation date; the field then keeps its
  // default.
  if (now.create_date) record.CreationTime = {*now.create_date, true};
  record.ResourcePool = Text(now.resource_pool);
  // Only the datacenter can fall back on the event; an empty pool, cluster or folder becomes
  // absent.
  record.Datacenter = now.datacenter.empty() ? event.datacenter : Text(now.datacenter);
  record.Cluster = Text(now.cluster);
  record.Folder = Text(now.folder);
  if (now.sizing) {
    record.ProvisionedDisk = Disk(now.sizing->disk_gib);
    record.InitialVcpus = Figure(now.sizing->vcpus);
    record.InitialRam = Figure(now.sizing->ram_mb);
  }
  return record;
}

// ChangeStep copies this result, overwrites what it learned and passes the whole struct on, so a
// field dropped here would be compared and handed on as absent.
db::queries::InventoryCurrent CurrentOf(const db::queries::Inventory& known) {
  return db::queries::InventoryCurrent{.Name = known.CurrentName,
                                       .Vcpus = known.CurrentVcpus,
                                       .Ram = known.CurrentRam,
                                       .ProvisionedDisk = known.CurrentProvisionedDisk,
                                       .ResourcePool = known.CurrentResourcePool,
                                       .Cluster = known.CurrentCluster,
                                       .Folder = known.CurrentFolder};
}

}  // namespace vmledger::tasks
