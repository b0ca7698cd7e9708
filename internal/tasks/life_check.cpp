/*
 * Takes the waiting events through three phases: group them by machine, ask each vCenter once
 * about its machines, then apply the events one at a time. The lookup results are kept beside each
 * machine's queue, and a machine without an answer is skipped, so its events stay unprocessed for
 * a later run. Applying an event reads the ledger row, works out the writes and makes them in one
 * transaction; the log line and the metric follow once that has succeeded.
 */
#include "internal/tasks/life_check.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/tasks/ledger.h"

namespace vmledger::tasks {
namespace {

using platform::Error;

// Each later kind of a machine's life by the name the intake stores and log lines show.
constexpr std::pair<std::string_view, LifeKind> kKinds[] = {
    {"change", LifeKind::kChange},
    {"move", LifeKind::kMove},
    {"rename", LifeKind::kRename},
    {"removal", LifeKind::kRemoval},
};

std::string_view KindName(LifeKind kind) {
  for (const auto& [name, k] : kKinds) {
    if (k == kind) return name;
  }
  return "";
}

}  // namespace

// A kind text that is not in the table also gives none, so such an event holds back its machine
// just as a creation does.
std::optional<LifeKind> LifeKindOf(const db::queries::Events& event) {
  if (!event.EventKind.Valid) return std::nullopt;
  for (const auto& [name, kind] : kKinds) {
    if (event.EventKind.String == name) return kind;
  }
  return std::nullopt;
}

LifeEvent LifeEventOf(const db::queries::Events& event, LifeKind kind, std::int64_t now) {
  return LifeEvent{.kind = kind,
                   .vcenter = event.Source,
                   .vm_id = event.VmId.String,
                   .time = event.EventTime.Valid ? event.EventTime.Int64 : now,
                   .key = event.EventKey,
                   .cloud_id = {event.CloudId, !event.CloudId.empty()},
                   .datacenter = event.DatacenterName,
                   .new_name = event.NewName,
                   .new_vcpus = event.NewVcpus,
                   .new_ram = event.NewMemoryMB};
}

VcenterView ViewOf(const vcenter::VmProperties& vm) {
  VcenterView view;
  view.name = vm.Vm.name;
  // Absent sizing and a sizing of zeros differ: ChangeStep falls back on the event's figures for
  // the first, but keeps the row's known figures for the second.
  if (vm.Vm.config) view.sizing = SizingOf(*vm.Vm.config);
  view.resource_pool = vm.ResourcePool;
  view.folder = vm.FolderPath;
  view.cluster = vm.Cluster;
  view.datacenter = vm.Datacenter;
  view.create_date = vm.CreateDate;
  return view;
}

void LifeCheck::Run(const platform::Context& ctx) const {
  auto events = Database.ReadQueries().ListUnprocessedMachineEvents(ctx);
  if (!events.ok()) {
    Logger.Error("Unable to query for unprocessed events", "error", events.error());
    return;
  }

  // Machines in the order of their earliest waiting event; only those whose earliest one is a
  // step of this pass.
  std::map<MachineKey, Machine> machines;
  std::vector<MachineKey> order;
  // Once a machine is in this set, its later events are dropped from the pass. With a creation
  // then a change waiting, neither is queued; with a change, a creation and a move, all three are
  // queued, the change runs and the creation stops the rest.
  std::set<MachineKey> waiting_on_creation;
  for (const db::queries::Events& event : *events) {
    MachineKey key{event.Source, event.VmId.String};
    if (waiting_on_creation.contains(key)) continue;
    if (!machines.contains(key) && !LifeKindOf(event)) {
      waiting_on_creation.insert(std::move(key));
      continue;
    }
    auto [it, added] = machines.try_emplace(key);
    if (added) order.push_back(key);
    // The queue points into the listing's result, so `events` must stay alive and unmodified until
    // the last step has run.
    it->second.events.push_back(&event);
  }

  // Grouping follows `order`, so a source's machines keep their sequence. All lookups finish
  // before the first step writes.
  std::map<std::string, std::vector<MachineKey>> by_source;
  for (const MachineKey& key : order) by_source[key.first].push_back(key);
  for (const auto& [source, keys] : by_source) lookUp(source, keys, machines);

  // Read once, so events without a time get the same time throughout the pass.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const MachineKey& key : order) {
    const Machine& machine = machines.at(key);
    if (!machine.looked_up) continue;
    // All of a machine's steps see the same vCenter answer. If vCPUs went from 2 to 4 to 8 before
    // this run, the first change records 2 -> 8 and the second, finding 8 in the row, comes out
    // unchanged.
    for (const db::queries::Events* stored : machine.events) {
      const std::optional<LifeKind> kind = LifeKindOf(*stored);
      if (!kind) break;  // a creation: what follows waits for its row
      // A later event must not overtake a failed one, since each step compares against the row the
      // previous one left.
      if (!step(LifeEventOf(*stored, *kind, now), stored->Eid, machine.now)) break;
    }
  }
}

void LifeCheck::lookUp(const std::string& source, const std::vector<MachineKey>& keys,
                       std::map<MachineKey, Machine>& machines) const {
  Logger.Debug("connecting to vcenter");
  const std::unique_ptr<SourceSession> session = Sessions(Logger);
  // Failures are logged and counted per machine: a refused login for a source with five machines
  // gives five lines and five error counts.
  const auto failOne = [&](const MachineKey& key, const Error& error) {
    Logger.Error("Can't locate vm in vCenter", "vmID", key.second, "error", error);
    if (Metrics != nullptr) Metrics->Event(metrics::CheckOutcome::kError);
  };
  const auto fail = [&](const Error& error) {
    for (const MachineKey& key : keys) failOne(key, error);
  };
  if (const Error login = session->Login(source)) {
    fail(login);
  } else {
    std::vector<std::string> ids;
    ids.reserve(keys.size());
    for (const MachineKey& key : keys) ids.push_back(key.second);
    if (auto found = session->FindVMsByID(ids); !found.ok()) {
      fail(found.error());
    } else {
      for (const MachineKey& key : keys) {
        // Reported but not readable: not known to be gone, so its events wait.
        if (const auto unreadable = found->unreadable.find(key.second); unreadable != found->unreadable.end()) {
          failOne(key, unreadable->second);
          continue;
        }
        Machine& machine = machines.at(key);
        // Set even when the machine is not among those found. An empty `now` with this flag set
        // means vCenter answered without the machine; with the flag unset, nothing is known and no
        // step may run.
        machine.looked_up = true;
        const auto it = found->found.find(key.second);
        if (it != found->found.end()) machine.now = ViewOf(it->second);
        if (Metrics != nullptr) {
          // A machine without a configuration is counted apart but still has its view, so its
          // steps run without sizing.
          Metrics->Event(it == found->found.end() ? metrics::CheckOutcome::kNotFound
                         : it->second.Vm.config   ? metrics::CheckOutcome::kFound
                                                  : metrics::CheckOutcome::kNoConfig);
        }
      }
    }
  }
  // Reached after a failed login or lookup too. A logout error is only logged; the answers already
  // gathered still count.
  if (const Error logout = session->Logout()) Logger.Error("unable to logout of vcenter", "error", logout);
}

bool LifeCheck::step(const LifeEvent& event, std::int64_t eid, const ReportedMachine& now) const {
  // These are filled inside the transaction and read after it, for the metric and the log line.
  LifeWrites writes;
  std::int64_t iid = 0;
  KnownMachine known;
  // The write is not tied to the run's context, as the creation's is not. The step reads the row
  // inside it, as the machine's previous step left it.
  const Error written = Database.Writer().Run([&](db::queries::Queries& tx) -> Error {
    auto found = tx.FindInventoryByVcenterVmId(platform::Context::Background(), event.vcenter, {event.vm_id, true});
    if (!found.ok()) return found.error();
    known = std::move(*found);
    writes = LifeStep(known, now, event);
    // Passing 0 marks an unknown machine; if the step adopts it, the id that comes back is that of
    // the new row.
    auto applied = ApplyLifeWrites(tx, platform::Context::Background(), eid, known ? known->Iid : 0, writes);
    if (!applied.ok()) return applied.error();
    iid = *applied;
    return {};
  });
  if (written) {
    Logger.Error("Unable to update Inventory", "eid", eid, "vm_id", event.vm_id, "kind", KindName(event.kind),
                 "error", written);
    return false;
  }
  // Steps without an update row are reported as well, with an empty type.
  if (InventoryMetrics != nullptr) InventoryMetrics->LifeStep(writes.update ? writes.update->UpdateType : "");

  // `known` was read before the writes, so a rename is logged under the name the row had until
  // then.
  const std::string& name = known ? known->CurrentName : now ? now->name : event.new_name.String;
  // The outcome must match the optional parts: the lines below dereference `update`, `adopt` and
  // `retire` without a check, so a step that returns kUpdated, for example, has to fill `update`.
  switch (writes.outcome) {
    case LifeOutcome::kUpdated:
      Logger.Info("Updated in Inventory", "iid", iid, "vm_id", event.vm_id, "vm_name", name, "update",
                  writes.update->UpdateType, "changes", writes.changes);
      break;
    case LifeOutcome::kUnchanged:
      Logger.Info("Unchanged in Inventory", "iid", iid, "vm_id", event.vm_id, "vm_name", name, "kind",
                  KindName(event.kind));
      break;
    case LifeOutcome::kAdopted:
      Logger.Info("Adopted into Inventory", "iid", iid, "vm_id", event.vm_id, "vm_name", writes.adopt->Name, "vcenter",
                  event.vcenter, "kind", KindName(event.kind));
      break;
    case LifeOutcome::kRemoved:
      Logger.Info("Removed from Inventory", "iid", iid, "vm_id", event.vm_id, "vm_name", name, "deletion_time",
                  *writes.retire);
      break;
    case LifeOutcome::kStillPresent:
      Logger.Warn("Removal not applied: vCenter still has the machine", "vm_id", event.vm_id, "vm_name", name,
                  "vcenter", event.vcenter, "eid", eid);
      break;
    case LifeOutcome::kAlreadyRemoved:
      Logger.Info("Already removed from Inventory", "iid", iid, "vm_id", event.vm_id, "kind", KindName(event.kind));
      break;
    case LifeOutcome::kUnknown:
      Logger.Info("Neither in Inventory nor in vCenter", "vm_id", event.vm_id, "vcenter", event.vcenter, "kind",
                  KindName(event.kind));
      break;
  }
  // True also covers outcomes that changed no machine row, such as kStillPresent: their event is
  // marked processed and the machine's next event may run.
  return true;
}

}  // namespace vmledger::tasks
