/*
 * Builds the row the ledger inserts for a machine from an event and the machine's configuration.
 * The configuration is first reduced to three figures, then the record is filled from the event
 * and those figures, and the pool and folder are laid on top. A missing value shows as a false
 * validity flag, never as an error.
 */
#include "internal/tasks/inventory.h"

namespace vmledger::tasks {
namespace {

constexpr std::int64_t kBytesPerGiB = 1024LL * 1024 * 1024;

}  // namespace

double ProvisionedDiskGiB(const std::vector<platform::vim25::VirtualDevice>& devices) {
  // A disk of 0.9 GiB adds 0, so a machine with nothing larger totals 0 and InventoryRecord marks
  // its disk figure absent.
  double total = 0;
  for (const auto& device : devices) {
    if (device.type != "VirtualDisk") continue;
    // Integer division truncates toward zero, so the part below a whole GiB goes disk by disk.
    total += static_cast<double>(device.capacityInBytes / kBytesPerGiB);
  }
  return total;
}

VmSizing SizingOf(const platform::vim25::VirtualMachineConfigInfo& config) {
  return VmSizing{.vcpus = config.hardware.numCPU,
                  .ram_mb = config.hardware.memoryMB,
                  .disk_gib = ProvisionedDiskGiB(config.hardware.device)};
}

db::queries::CreateInventoryParams InventoryRecord(const db::queries::Events& event, const std::string& vm_name,
                                                   const VmSizing& sizing) {
  db::queries::CreateInventoryParams record;
  record.Name = vm_name;
  record.Vcenter = event.Source;
  record.VmId = event.VmId;
  record.EventKey = event.EventKey;
  record.EventId = {event.CloudId, !event.CloudId.empty()};
  // The event's time becomes the creation time, which fits only an event that created the machine;
  // AdoptedRecord takes vCenter's date instead.
  record.CreationTime = event.EventTime;
  record.Datacenter = event.DatacenterName;
  record.Cluster = event.ComputeResourceName;
  record.ProvisionedDisk = {sizing.disk_gib, sizing.disk_gib > 0};
  record.InitialVcpus = {sizing.vcpus, sizing.vcpus > 0};
  record.InitialRam = {sizing.ram_mb, sizing.ram_mb > 0};
  return record;
}

db::queries::CreateInventoryParams LedgerRecord(const db::queries::Events& event, const std::string& vm_name,
                                                const VmSizing& sizing, const std::string& resource_pool,
                                                const std::string& folder_path) {
  db::queries::CreateInventoryParams record = InventoryRecord(event, vm_name, sizing);
  record.ResourcePool = {resource_pool, !resource_pool.empty()};
  record.Folder = {folder_path, !folder_path.empty()};
  return record;
}

}  // namespace vmledger::tasks
