/*
 * Makes one pass over the creation events still waiting. Record mode hands the whole list to
 * recordRun and then lets LifeCheck continue; simulate mode walks the list here, and for each
 * event opens a session, looks the machine up, logs out and logs the record it would get. A failed
 * login or lookup is logged and counted, and the loop goes on to the next event. The session class
 * and its factories put vcenter::Vcenter behind VmSession, so the loop needs only that interface.
 */
#include "internal/tasks/processEvents.h"

#include <chrono>
#include <string>
#include <utility>

#include "internal/tasks/inventory.h"
#include "internal/tasks/life_check.h"

namespace vmledger::tasks {
namespace {

using platform::Error;

class VcenterSession final : public VmSession {
 public:
  VcenterSession(log::Logger& logger, const vcenter::Options& options)
      : vcenter_(vcenter::Vcenter::New(logger, options)) {}

  Error Login(std::string_view source) override { return vcenter_.Login(source); }
  platform::Result<std::optional<vcenter::VmProperties>> FindVMByIDWithDatacenter(
      std::string_view vm_id, std::string_view datacenter_id) override {
    return vcenter_.FindVMByIDWithDatacenter(vm_id, datacenter_id);
  }
  Error Logout() override { return vcenter_.Logout(); }

 private:
  vcenter::Vcenter vcenter_;
};

}  // namespace

SessionFactory VcenterSessions() { return VcenterSessions(vcenter::Options{}); }

SessionFactory VcenterSessions(vcenter::Options options) {
  // The factory owns its options and hands them on unchanged, so it can be called again for each
  // event after the caller's own options are gone.
  return [options = std::move(options)](log::Logger& logger) -> std::unique_ptr<VmSession> {
    return std::make_unique<VcenterSession>(logger, options);
  };
}

Error CronTask::RunVmCheck(const platform::Context& ctx, log::Logger& logger) const {
  const auto started = std::chrono::steady_clock::now();
  // Counted however the run ends.
  struct RunCounter {
    const metrics::Check* metrics;
    std::chrono::steady_clock::time_point started;
    // Declared ahead of the listing, so the duration takes in the query, the checks and LifeCheck,
    // and a run whose listing failed is counted as well.
    ~RunCounter() {
      if (metrics != nullptr) metrics->Run(std::chrono::steady_clock::now() - started);
    }
  } run_counter{Metrics, started};
  // Each path through the lookup chain below calls this once, so an event adds one outcome.
  const auto count = [this](metrics::CheckOutcome outcome) {
    if (Metrics != nullptr) Metrics->Event(outcome);
  };

  logger.Debug("Started Events processing", "time", std::chrono::system_clock::now());

  // Only creations take this path: a change, move, rename or removal is never taken for a new
  // machine, and waits, unprocessed, for the step of its own kind.
  auto events = Database.ReadQueries().ListUnprocessedCreations(ctx);
  if (!events.ok()) {
    logger.Error("Unable to query for unprocessed events", "error", events.error());
    return {};
  }

  if (Mode == InventoryMode::kRecord) {
    // Returns only once its worker threads have joined and the submitted writes have reported
    // back, so LifeCheck starts after this run's creations are settled.
    recordRun(*events, logger);
    // The creations just recorded let the later events of their machines go on.
    LifeCheck{.Logger = Logger,
              .Database = Database,
              .Sessions = SourceSessions,
              .Metrics = Metrics,
              .InventoryMetrics = InventoryMetrics}
        .Run(ctx);
    return {};
  }

  for (const db::queries::Events& event : *events) {
    // The working values of one event, fresh for every event.
    bool found = false;
    VmSizing sizing;
    std::string vm_name;

    logger.Debug("Checking event", "event", event);
    Logger.Debug("connecting to vcenter");
    const std::unique_ptr<VmSession> session = Sessions(Logger);
    const std::string& vm_id = event.VmId.String;

    // Without a session there is nothing to look the machine up in; the login's failure stands
    // in for the lookup's.
    if (const Error login = session->Login(event.Source)) {
      Logger.Error("Can't locate vm in vCenter", "vmID", vm_id, "error", login);
      count(metrics::CheckOutcome::kError);
    } else if (auto lookup = session->FindVMByIDWithDatacenter(vm_id, event.DatacenterId.String); !lookup.ok()) {
      Logger.Error("Can't locate vm in vCenter", "vmID", vm_id, "error", lookup.error());
      count(metrics::CheckOutcome::kError);
    } else if (const std::optional<vcenter::VmProperties>& vm = *lookup; vm.has_value()) {
      Logger.Debug("found VM");
      if (!vm->Vm.config) {
        Logger.Error("Empty VM config");
        count(metrics::CheckOutcome::kNoConfig);
      } else {
        // Copied out because vm refers into lookup, which ends with this if chain, while the
        // record is built after the logout.
        sizing = SizingOf(*vm->Vm.config);
        vm_name = vm->Vm.name;
        found = true;
        count(metrics::CheckOutcome::kFound);
      }
    } else {
      Logger.Debug("didn't find VM", "vm_id", vm_id);
      count(metrics::CheckOutcome::kNotFound);
    }

    // Also reached after a failed login or lookup. A failed logout is only logged and leaves found
    // as it was.
    if (const Error logout = session->Logout()) Logger.Error("unable to logout of vcenter", "error", logout);

    if (found) {
      Logger.Debug("Simulate adding to Inventory", "vm_name", event.VmName.String, "vcpus", sizing.vcpus, "ram",
                   sizing.ram_mb, "dc", event.DatacenterId.String);
      // Built for the log line alone; nothing is written.
      const db::queries::CreateInventoryParams params = InventoryRecord(event, vm_name, sizing);
      Logger.Debug("database params", "params", params);
    } else {
      // Failed logins, failed lookups and machines vCenter does not have end here too.
      Logger.Debug("Not adding to Inventory due to missing vcenter config property", "vm_name", event.VmName.String);
    }
  }
  return {};
}

}  // namespace vmledger::tasks
