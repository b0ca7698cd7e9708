#pragma once
// Record mode's pass over the later steps of each machine's life: every change, move, rename and
// removal waiting, per machine (its source and id) in the order they happened. A machine whose
// earliest waiting event is a creation waits as a whole: its later events are taken only once its
// row exists. Each machine's events run as far as they can; the first that fails (no session,
// no lookup, a failed write) stops that machine until the next run, and the others go on.
//
// vCenter is asked once per source per run for all its machines (FindVMsByID), through one
// session per source; a lookup that fails leaves that source's machines waiting. Each event's step
// runs inside its own write, against the row as the previous step left it, and marks the event
// processed in the same transaction. Everything borrowed must outlive the call; one call at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "internal/metrics/metrics.h"
#include "internal/tasks/machine_life.h"
#include "internal/tasks/source_session.h"
#include "log/log.h"
#include "platform/context/context.h"

namespace vmledger::tasks {

struct LifeCheck {
  log::Logger& Logger;  // every line of the pass and of its sessions
  db::Database& Database;
  const SourceSessionFactory& Sessions;
  const metrics::Check* Metrics = nullptr;             // each lookup's outcome; null counts nothing
  const metrics::Inventory* InventoryMetrics = nullptr;  // what the pass marks processed and writes

  // Every failure is logged, none returned. `ctx` serves only the event listing.
  void Run(const platform::Context& ctx) const;

 private:
  using MachineKey = std::pair<std::string, std::string>;  // a machine's source and id
  struct Machine {
    std::vector<const db::queries::Events*> events;  // waiting, in the order they happened
    ReportedMachine now;
    bool looked_up = false;  // false: vCenter could not be asked; the machine waits
  };

  // One session for the machines of `source`, one batched lookup for all of them.
  void lookUp(const std::string& source, const std::vector<MachineKey>& keys,
              std::map<MachineKey, Machine>& machines) const;
  // One event's step in one write, and its line; false when the write failed.
  bool step(const LifeEvent& event, std::int64_t eid, const ReportedMachine& now) const;
};

// The kind of a stored event's step, or none for a creation (a kind absent or "creation").
std::optional<LifeKind> LifeKindOf(const db::queries::Events& event);

// The event as its step reads it; `now` (Unix seconds) stands in for an event without a time.
LifeEvent LifeEventOf(const db::queries::Events& event, LifeKind kind, std::int64_t now);

// What vCenter's record of the machine says for a step.
VcenterView ViewOf(const vcenter::VmProperties& vm);

}  // namespace vmledger::tasks
