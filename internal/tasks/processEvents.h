#pragma once
// The periodic VM check of every stored event not yet processed, by the inventory mode:
//   simulate  per event: log in to the vCenter the event names, look the machine up, log out, and
//             log the inventory record the machine would get; the run stores nothing and marks
//             nothing processed, so every run checks every such event again;
//   record    per source: one session for the run's events of that vCenter, their machines read in
//             batches; each found machine's record is stored (once per vCenter and machine id) and
//             its event marked processed in one write through the database's Writer, the writes of
//             a batch committed together. Sources are checked side by side, up to
//             ConcurrentSources at once, each on a thread of the run's and under its own time
//             limits; the run ends when every source is done.
//             Then the later steps of each machine's life that wait are taken (LifeCheck).
//
// A CronTask is built once at start-up and run by the scheduler, one run at a time; the logger and
// the database are shared with the rest of the process and must outlive it. RunVmCheck keeps no
// state between runs, so it may be called from any one thread at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "internal/metrics/metrics.h"
#include "internal/tasks/inventory_mode.h"
#include "internal/tasks/source_session.h"
#include "internal/vcenter/vcenter.h"
#include "log/log.h"
#include "platform/context/context.h"
#include "platform/error/error.h"

namespace vmledger::tasks {

// What the check needs of one vCenter session; vcenter::Vcenter in production.
class VmSession {
 public:
  virtual ~VmSession() = default;
  virtual platform::Error Login(std::string_view source) = 0;
  virtual platform::Result<std::optional<vcenter::VmProperties>> FindVMByIDWithDatacenter(
      std::string_view vm_id, std::string_view datacenter_id) = 0;
  virtual platform::Error Logout() = 0;
};

// Opens a fresh session, logging through the given logger; never null. Called once per event.
using SessionFactory = std::function<std::unique_ptr<VmSession>(log::Logger&)>;

// Sessions that are vcenter::Vcenter objects made by vcenter::Vcenter::New.
SessionFactory VcenterSessions();
SessionFactory VcenterSessions(vcenter::Options options);

struct CronTask {
  log::Logger& Logger;      // the run's lines from "connecting to vcenter" on, and every session's
  db::Database& Database;   // where the event list comes from
  SessionFactory Sessions = VcenterSessions();          // simulate mode: one session per event
  SourceSessionFactory SourceSessions = VcenterSourceSessions();  // record mode: one per source per run
  // Counts each run, its duration and each event's outcome; null counts nothing.
  const metrics::Check* Metrics = nullptr;
  // Counts what record mode marks processed; null counts nothing.
  const metrics::Inventory* InventoryMetrics = nullptr;
  InventoryMode Mode = InventoryMode::kSimulate;
  // Record mode: how many sources are checked at once, and the most events looked up and written
  // together. Values below 1 count as 1.
  std::size_t ConcurrentSources = 4;
  std::size_t BatchSize = 100;

  // One run. `ctx` serves only the event listing; `logger` only the run's first lines ("Started
  // Events processing", "Unable to query for unprocessed events", "Checking event"). Every failure
  // is logged and none returned: the result is always none.
  platform::Error RunVmCheck(const platform::Context& ctx, log::Logger& logger) const;

 private:
  // Record mode's run over the listed events (record_run.cpp).
  void recordRun(const std::vector<db::queries::Events>& events, log::Logger& logger) const;
};

}  // namespace vmledger::tasks
