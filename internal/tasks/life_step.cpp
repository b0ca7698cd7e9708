// The one table from an event's kind to its step.
#include "internal/tasks/machine_life.h"

namespace vmledger::tasks {

LifeWrites LifeStep(const KnownMachine& known, const ReportedMachine& now, const LifeEvent& event) {
  switch (event.kind) {
    case LifeKind::kChange: return ChangeStep(known, now, event);
    case LifeKind::kMove: return MoveStep(known, now, event);
    case LifeKind::kRename: return RenameStep(known, now, event);
    case LifeKind::kRemoval: return RemovalStep(known, now, event);
  }
  return WritesOf(LifeOutcome::kUnchanged);
}

}  // namespace vmledger::tasks
