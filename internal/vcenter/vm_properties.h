#pragma once
// The record of a machine that a lookup found. Plain value.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/vim25/types.h"

namespace vmledger::vcenter {

struct VmProperties {
  platform::vim25::VirtualMachine Vm;
  std::string ResourcePool;  // empty when the machine has none or its name cannot be read
  std::string FolderPath;    // "/A/B/C" from the datacenter down; empty when it cannot be worked out
  // config.createDate as Unix seconds; absent when vCenter gives none.
  std::optional<std::int64_t> CreateDate;
  // The name of the compute resource of the machine's host (runtime.host, then its parent); empty
  // when not found. Only the batched lookup reads it.
  std::string Cluster;
  // The name of the datacenter the folder path ends at; empty when not found. Only the batched
  // lookup reads it.
  std::string Datacenter;
};

}  // namespace vmledger::vcenter
