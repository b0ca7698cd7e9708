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
#include <optional>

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
};

// The kind of a stored event's step, or none for a creation (a kind absent or "creation").
std::optional<LifeKind> LifeKindOf(const db::queries::Events& event);

// The event as its step reads it; `now` (Unix seconds) stands in for an event without a time.
LifeEvent LifeEventOf(const db::queries::Events& event, LifeKind kind, std::int64_t now);

// What vCenter's record of the machine says for a step.
VcenterView ViewOf(const vcenter::VmProperties& vm);

}  // namespace vmledger::tasks
