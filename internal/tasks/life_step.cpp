// The one table from an event's kind to its step.
#include "internal/tasks/life_values.h"
#include "internal/tasks/machine_life.h"

namespace vmledger::tasks {

LifeWrites LifeStep(const KnownMachine& known, const ReportedMachine& now, const LifeEvent& event) {
  if (event.kind == LifeKind::kRemoval) return RemovalStep(known, now, event);
  // Every other step reads the machine's row: an unknown machine is adopted first, and a retired
  // one stays as it was retired.
  if (!known) return life_internal::AdoptOrNothing(now, event);
  if (known->DeletionTime.Valid) return WritesOf(LifeOutcome::kAlreadyRemoved);
  switch (event.kind) {
    case LifeKind::kChange: return ChangeStep(*known, now, event);
    case LifeKind::kMove: return MoveStep(*known, now, event);
    case LifeKind::kRename: return RenameStep(*known, now, event);
    case LifeKind::kRemoval: break;
  }
  return WritesOf(LifeOutcome::kUnchanged);
}

}  // namespace vmledger::tasks
