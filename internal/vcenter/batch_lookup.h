#pragma once
// Reading many machines of one vCenter session at once: one RetrievePropertiesEx over all of
// them (with reportMissingObjectsInResults, so a machine deleted meanwhile is only absent), asking
// only for the properties a record needs, then what lies above them (resource pools, folders up
// to the datacenter, the host's compute resource), each object read once per Placements.
//
// Each machine's record is what the per-event lookup (Vcenter::FindVMByIDWithDatacenter) makes of
// the same replies, with the same per-machine lines, plus the datacenter and cluster names.
// Not thread-safe: one session's thread uses a Placements and the Client.

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/vcenter/vm_properties.h"
#include "log/log.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/vim25/client.h"
#include "platform/vim25/types.h"

namespace vmledger::vcenter {

// The machine properties a batch asks for.
extern const std::vector<std::string> kMachinePaths;

// What was read of the objects above machines, kept for the life of one session's run so that a
// pool or folder shared by a thousand machines is read once.
class Placements final {
 public:
  // One object above a machine: failed (its read failed, `error` says why), or read: its name
  // and parent. An object the server did not return reads as an empty name without a parent.
  struct Entry {
    bool failed = false;
    std::string error;
    std::string name;
    std::optional<platform::vim25::ManagedObjectReference> parent;
  };

  // The entry of `ref`; null when it was never read.
  const Entry* Find(const platform::vim25::ManagedObjectReference& ref) const;
  void Put(const platform::vim25::ManagedObjectReference& ref, Entry entry);
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, Entry> entries_;  // (type, value)
};

// What a read of machines gives, by machine id. A machine in neither map is absent: the server
// reported it not found (ManagedObjectNotFound) or left it out.
struct MachineReads {
  // The record of each machine the server has.
  std::unordered_map<std::string, VmProperties> found;
  // Each machine the server returned whose record cannot be read (a property it refused, such as
  // for NoPermission, or a reply that does not decode), with why. Such a machine may well exist.
  std::unordered_map<std::string, platform::Error> unreadable;
};

// Reads the machines `vm_ids` (at most a batch: every id goes into one request) and their
// placements. An error means the batch could not be read at all; it is caused by
// soap::FaultKind("NotAuthenticated") when the session was refused, as a SOAP fault or as a
// missingSet entry, so the caller can log in again and retry.
platform::Result<MachineReads> ReadMachines(platform::vim25::Client& client, const platform::Context& ctx,
                                           log::Logger& logger, const std::vector<std::string>& vm_ids,
                                           Placements& placements);

}  // namespace vmledger::vcenter
