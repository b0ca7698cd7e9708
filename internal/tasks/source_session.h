#pragma once
// What record mode's check needs of vCenter: one session kept for a whole run's group of events
// of one source, reading machines in batches. Simulate mode keeps the per-event VmSession.
//
// A SourceSession is used by one thread at a time; sessions of different sources run side by side
// on threads of their own, so a factory must be callable from several threads at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/vcenter/vcenter.h"
#include "log/log.h"
#include "platform/error/error.h"

namespace vmledger::tasks {

// One vCenter session kept for a whole run's group of events of one source.
class SourceSession {
 public:
  virtual ~SourceSession() = default;
  // Logs in to the vCenter `source` names (same rules and lines as VmSession::Login).
  virtual platform::Error Login(std::string_view source) = 0;
  // Each machine of `vm_ids` that vCenter has, with its record (exactly what FindVMByIDWithDatacenter
  // gives today: Vm incl. config, ResourcePool name, FolderPath), in `found`; a machine vCenter
  // reports but whose record cannot be read, in `unreadable`; a machine vCenter does not have, in
  // neither. Logs in again once and retries once on NotAuthenticated. An error means the whole
  // batch could not be read.
  virtual platform::Result<vcenter::MachineReads> FindVMsByID(const std::vector<std::string>& vm_ids) = 0;
  virtual platform::Error Logout() = 0;
};
using SourceSessionFactory = std::function<std::unique_ptr<SourceSession>(log::Logger&)>;

// Sessions that are vcenter::Vcenter objects made by vcenter::Vcenter::New.
SourceSessionFactory VcenterSourceSessions();
SourceSessionFactory VcenterSourceSessions(vcenter::Options options);

}  // namespace vmledger::tasks
