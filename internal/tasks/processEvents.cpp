#include "internal/tasks/processEvents.h"

#include <chrono>
#include <string>
#include <utility>

#include "internal/tasks/inventory.h"

namespace vmledger::tasks {
namespace {

using platform::Error;

class VcenterSession final : public VmSession {
 public:
  explicit VcenterSession(log::Logger& logger) : vcenter_(vcenter::Vcenter::New(logger)) {}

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

SessionFactory VcenterSessions() {
  return [](log::Logger& logger) -> std::unique_ptr<VmSession> { return std::make_unique<VcenterSession>(logger); };
}

Error CronTask::RunVmCheck(const platform::Context& ctx, log::Logger& logger) const {
  logger.Debug("Started Events processing", "time", std::chrono::system_clock::now());

  auto events = Database.ReadQueries().ListUnprocessedEvents(ctx);
  if (!events.ok()) {
    logger.Error("Unable to query for unprocessed events", "error", events.error());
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
    } else if (auto lookup = session->FindVMByIDWithDatacenter(vm_id, event.DatacenterId.String); !lookup.ok()) {
      Logger.Error("Can't locate vm in vCenter", "vmID", vm_id, "error", lookup.error());
    } else if (const std::optional<vcenter::VmProperties>& vm = *lookup; vm.has_value()) {
      Logger.Debug("found VM");
      if (!vm->Vm.config) {
        Logger.Error("Empty VM config");
      } else {
        sizing = SizingOf(*vm->Vm.config);
        vm_name = vm->Vm.name;
        found = true;
      }
    } else {
      Logger.Debug("didn't find VM", "vm_id", vm_id);
    }

    if (const Error logout = session->Logout()) Logger.Error("unable to logout of vcenter", "error", logout);

    if (found) {
      Logger.Debug("Simulate adding to Inventory", "vm_name", event.VmName.String, "vcpus", sizing.vcpus, "ram",
                   sizing.ram_mb, "dc", event.DatacenterId.String);
      const db::queries::CreateInventoryParams params = InventoryRecord(event, vm_name, sizing);
      Logger.Debug("database params", "params", params);
    } else {
      Logger.Debug("Not adding to Inventory due to missing vcenter config property", "vm_name", event.VmName.String);
    }
  }
  return {};
}

}  // namespace vmledger::tasks
