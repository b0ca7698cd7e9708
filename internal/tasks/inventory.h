#pragma once
// What the periodic check makes of a machine it found: its initial sizing and the inventory
// record that the event and the sizing give. Pure functions over plain values.

#include <cstdint>
#include <vector>

#include "db/queries/models.h"
#include "platform/vim25/types.h"

namespace vmledger::tasks {

// The figures the check takes from a machine's configuration.
struct VmSizing {
  std::int32_t vcpus = 0;    // config.hardware.numCPU
  std::int32_t ram_mb = 0;   // config.hardware.memoryMB
  double disk_gib = 0;       // ProvisionedDiskGiB of config.hardware.device
};

// The sum over the VirtualDisk entries of their capacity in whole GiB, each disk truncated on its
// own before the sum (two disks of 1.5 GiB make 2). Devices of every other type are passed over.
double ProvisionedDiskGiB(const std::vector<platform::vim25::VirtualDevice>& devices);

VmSizing SizingOf(const platform::vim25::VirtualMachineConfigInfo& config);

// The record the check would store for `event`'s machine, named `vm_name` in vCenter. Fields the
// check cannot know (resource pool, type, folder, placeholder) stay absent; a figure that is not
// greater than 0 is kept but marked absent, and so is an empty cloud id.
db::queries::CreateInventoryParams InventoryRecord(const db::queries::Events& event, const std::string& vm_name,
                                                   const VmSizing& sizing);

// The record the ledger stores: InventoryRecord plus where the lookup placed the machine, its
// resource pool's name and its folder path, each absent when empty (not found).
db::queries::CreateInventoryParams LedgerRecord(const db::queries::Events& event, const std::string& vm_name,
                                                const VmSizing& sizing, const std::string& resource_pool,
                                                const std::string& folder_path);

}  // namespace vmledger::tasks
