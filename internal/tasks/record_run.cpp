// Record mode's run: the listed events grouped by the vCenter their source names, one session per
// group, machines read in batches, each batch's writes committed together.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <latch>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/tasks/inventory.h"
#include "internal/tasks/ledger.h"
#include "internal/tasks/processEvents.h"

namespace vmledger::tasks {
namespace {

using db::queries::Events;
using platform::Error;

// The run's events of one source, in list order.
struct SourceGroup {
  std::string source;
  std::vector<const Events*> events;
};

std::vector<SourceGroup> BySource(const std::vector<Events>& events) {
  std::vector<SourceGroup> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const Events& event : events) {
    const auto [it, added] = index.try_emplace(event.Source, groups.size());
    if (added) groups.push_back({.source = event.Source, .events = {}});
    groups[it->second].events.push_back(&event);
  }
  return groups;
}

// What became of a source's events in one run, for its summary line.
struct Tally {
  std::int64_t recorded = 0;   // a row was added
  std::int64_t known = 0;      // the machine had its row already; the event is marked all the same
  std::int64_t not_found = 0;  // vCenter does not have the machine
  std::int64_t errors = 0;     // no session, no answer, no config, or the write failed
};

// One source's part of a run, on one thread.
class SourceCheck final {
 public:
  SourceCheck(const CronTask& task, log::Logger& run_logger, const SourceGroup& group)
      : task_(task), run_logger_(run_logger), group_(group) {}

  void Run() {
    const auto started = std::chrono::steady_clock::now();
    for (const Events* event : group_.events) run_logger_.Debug("Checking event", "event", *event);
    task_.Logger.Debug("connecting to vcenter");
    const std::unique_ptr<SourceSession> session = task_.SourceSessions(task_.Logger);
    if (const Error login = session->Login(group_.source)) {
      // Once per source and run, however many events wait for it; they stay unprocessed.
      task_.Logger.Error("Unable to check the events of vCenter", "vcenter", group_.source, "events",
                         static_cast<std::int64_t>(group_.events.size()), "error", login);
      for (const Events* event : group_.events) {
        count(metrics::CheckOutcome::kError);
        notAdding(*event);
      }
      tally_.errors += static_cast<std::int64_t>(group_.events.size());
    } else {
      const std::size_t size = std::max<std::size_t>(task_.BatchSize, 1);
      for (std::size_t first = 0; first < group_.events.size(); first += size) {
        const auto begin = group_.events.begin() + static_cast<std::ptrdiff_t>(first);
        batch(*session, {begin, begin + static_cast<std::ptrdiff_t>(std::min(size, group_.events.size() - first))});
      }
    }
    if (const Error logout = session->Logout()) task_.Logger.Error("unable to logout of vcenter", "error", logout);

    task_.Logger.Info("Checked the events of vCenter", "vcenter", group_.source, "events",
                      static_cast<std::int64_t>(group_.events.size()), "recorded", tally_.recorded, "known",
                      tally_.known, "not_found", tally_.not_found, "errors", tally_.errors, "took",
                      std::chrono::duration_cast<log::Duration>(std::chrono::steady_clock::now() - started));
  }

 private:
  // A found machine's write, filled on the writer's side.
  struct Write {
    const Events* event = nullptr;
    db::queries::CreateInventoryParams params;
    LedgerEntry entry;
    Error outcome;
  };

  void count(metrics::CheckOutcome outcome) const {
    if (task_.Metrics != nullptr) task_.Metrics->Event(outcome);
  }
  void notAdding(const Events& event) const {
    task_.Logger.Debug("Not adding to Inventory due to missing vcenter config property", "vm_name",
                       event.VmName.String);
  }

  // Looks the batch's machines up, writes what was found, then logs each event's outcome in the
  // batch's order.
  void batch(SourceSession& session, const std::vector<const Events*>& events) {
    std::vector<std::string> ids;
    ids.reserve(events.size());
    for (const Events* event : events) ids.push_back(event->VmId.String);
    const auto found = session.FindVMsByID(ids);

    std::vector<Write> writes;
    writes.reserve(events.size());
    std::vector<const Write*> outcomes(events.size(), nullptr);  // null: nothing to add
    std::vector<std::size_t> written;                              // the events with a write
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Events& event = *events[i];
      const std::string& vm_id = event.VmId.String;
      if (!found.ok()) {
        task_.Logger.Error("Can't locate vm in vCenter", "vmID", vm_id, "error", found.error());
        count(metrics::CheckOutcome::kError);
        ++tally_.errors;
        continue;
      }
      if (const auto unreadable = found->unreadable.find(vm_id); unreadable != found->unreadable.end()) {
        task_.Logger.Error("Can't locate vm in vCenter", "vmID", vm_id, "error", unreadable->second);
        count(metrics::CheckOutcome::kError);
        ++tally_.errors;
        continue;
      }
      const auto it = found->found.find(vm_id);
      if (it == found->found.end()) {
        task_.Logger.Debug("didn't find VM", "vm_id", vm_id);
        count(metrics::CheckOutcome::kNotFound);
        ++tally_.not_found;
        continue;
      }
      const vcenter::VmProperties& vm = it->second;
      task_.Logger.Debug("found VM");
      if (!vm.Vm.config) {
        task_.Logger.Error("Empty VM config");
        count(metrics::CheckOutcome::kNoConfig);
        ++tally_.errors;
        continue;
      }
      count(metrics::CheckOutcome::kFound);
      Write& write = writes.emplace_back();
      write.event = &event;
      write.params = LedgerRecord(event, vm.Vm.name, SizingOf(*vm.Vm.config), vm.ResourcePool, vm.FolderPath);
      task_.Logger.Debug("database params", "params", write.params);
      written.push_back(i);
    }
    commit(writes);
    for (std::size_t w = 0; w < written.size(); ++w) outcomes[written[w]] = &writes[w];
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (outcomes[i] == nullptr) {
        notAdding(*events[i]);
      } else {
        report(*outcomes[i]);
      }
    }
  }

  // Submits every write at once, so the writer commits them as one group, each under a savepoint
  // of its own: a machine whose write fails fails alone. Waits for all of them.
  void commit(std::vector<Write>& writes) {
    if (writes.empty()) return;
    std::latch done(static_cast<std::ptrdiff_t>(writes.size()));
    for (Write& write : writes) {
      // The write is not tied to the run's context: once the machine was found its record is
      // worth keeping, and the writer waits for nothing but the database.
      task_.Database.Writer().Submit(
          [&write](db::queries::Queries& tx) -> Error {
            auto recorded = RecordMachine(tx, platform::Context::Background(), write.event->Eid, write.params);
            if (!recorded.ok()) return recorded.error();
            write.entry = *recorded;
            return {};
          },
          [&write, &done](Error outcome) {
            write.outcome = std::move(outcome);
            done.count_down();
          });
    }
    done.wait();
  }

  void report(const Write& write) {
    if (write.outcome) {
      ++tally_.errors;
      task_.Logger.Error("Unable to add to Inventory", "eid", write.event->Eid, "vm_id", write.event->VmId.String,
                         "error", write.outcome);
    } else if (write.entry.added) {
      ++tally_.recorded;
      if (task_.InventoryMetrics != nullptr) task_.InventoryMetrics->Recorded();
      task_.Logger.Info("Added to Inventory", "iid", write.entry.iid, "vm_id", write.params.VmId.String, "vcenter",
                        write.params.Vcenter);
    } else {
      ++tally_.known;
      if (task_.InventoryMetrics != nullptr) task_.InventoryMetrics->AlreadyRecorded();
      task_.Logger.Info("Already in Inventory", "iid", write.entry.iid);
    }
  }

  const CronTask& task_;
  log::Logger& run_logger_;
  const SourceGroup& group_;
  Tally tally_;
};

}  // namespace

void CronTask::recordRun(const std::vector<Events>& events, log::Logger& logger) const {
  const std::vector<SourceGroup> groups = BySource(events);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < groups.size();) {
      // A failure no step handles ends this source's part only, never the process.
      try {
        SourceCheck(*this, logger, groups[i]).Run();
      } catch (const std::exception& e) {
        Logger.Error("Unable to check the events of vCenter", "vcenter", groups[i].source, "error", e.what());
      }
    }
  };
  const std::size_t threads = std::min(std::max<std::size_t>(ConcurrentSources, 1), groups.size());
  if (threads <= 1) {
    work();
    return;
  }
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers.emplace_back(work);
}

}  // namespace vmledger::tasks
