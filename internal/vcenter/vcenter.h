#pragma once
// One vCenter login session: Login to the vCenter an event's source names, look machines up by
// their managed-object ids (with their resource pool's name and their folder path below the
// datacenter), Logout. Simulate mode makes one per event and looks one machine up
// (FindVMByIDWithDatacenter); record mode keeps one for a run's events of one source and reads
// them in batches (FindVMsByID). Nothing carries over between sessions: each Vcenter has its own
// connection, cookies and what it read, and drops them with the object.
//
// The logger is shared, not owned, and must outlive the Vcenter. A Vcenter is used by one thread
// at a time. Login reads VCENTER_USERNAME, VCENTER_PASSWORD, VCENTER_INSECURE and
// VCENTER_ALLOWED_HOSTS each time, so a change is seen by the next session. The password goes only
// into the Login request: no log line, error text or header carries it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/vcenter/batch_lookup.h"
#include "internal/vcenter/vm_properties.h"
#include "log/log.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/vim25/client.h"
#include "platform/vim25/types.h"

namespace vmledger::vcenter {

struct Options {
  // Limit on connecting (TCP and TLS) for each request.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Limit on each whole request; running past it fails the operation like a broken connection.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // PEM file of the roots to verify vCenter certificates against; empty: the platform's roots.
  std::string ca_file;
  // Counts the outcome of every Login; null counts nothing. Must outlive the Vcenter.
  const metrics::Logins* logins = nullptr;
  // The most machines FindVMsByID asks for in one RetrievePropertiesEx.
  std::size_t batch_size = 100;
};

class Vcenter final {
 public:
  static Vcenter New(log::Logger& logger, Options options = {});

  Vcenter(Vcenter&&) = default;
  Vcenter(const Vcenter&) = delete;
  Vcenter& operator=(const Vcenter&) = delete;
  ~Vcenter();

  // Connects to the endpoint built from `source` and logs in. On failure logs ERROR
  // "Unable to connect to vCenter" and returns "unable to connect to vCenter : <cause>"; the session
  // then stays without a client. An empty source, a source that does not parse, a scheme other
  // than http or https, and a host outside VCENTER_ALLOWED_HOSTS fail before any request is sent.
  platform::Error Login(std::string_view source);

  // Retrieves the machine `vm_id` (the datacenter id is only logged). Every failure of that
  // retrieval counts as not found: no result and no error. Needs a successful Login.
  platform::Result<std::optional<VmProperties>> FindVMByIDWithDatacenter(std::string_view vm_id,
                                                                         std::string_view datacenter_id);

  // Each machine of `vm_ids` that vCenter has, with its record as FindVMByIDWithDatacenter makes
  // it plus CreateDate, Cluster and Datacenter; a machine vCenter reports but whose record cannot
  // be read is unreadable, with why; a machine vCenter does not have is in neither. Reads Options::batch_size machines per request, and the pools and
  // folders above them once per session. When vCenter refuses the session (NotAuthenticated),
  // logs WARN "vCenter session lost, logging in again", logs in again (once per call, with
  // Login's lines) and retries that batch once. An error means the machines could not be read;
  // needs a successful Login.
  platform::Result<MachineReads> FindVMsByID(const std::vector<std::string>& vm_ids);

  // Ends the session on the vCenter and drops the connection. Without a session it only logs
  // DEBUG "vcenter client is not valid" and returns no error.
  platform::Error Logout();

 private:
  Vcenter(log::Logger& logger, Options options);

  platform::Result<std::string> getVMFolderPath(const platform::vim25::VirtualMachine& vm);
  std::string resourcePoolName(const platform::vim25::ManagedObjectReference& pool);

  log::Logger& logger_;
  const Options options_;
  // Background: no deadline and never cancelled; the time limits of Options bound each request.
  const platform::Context ctx_;
  std::unique_ptr<platform::vim25::Client> client_;  // set by a successful Login
  std::string source_;                                // what the last Login was given
  Placements placements_;                             // what FindVMsByID read above machines
};

}  // namespace vmledger::vcenter
