// removal: anyone who reaches the port can post one, so only vCenter's word retires a machine.
#include "internal/tasks/life_values.h"
#include "internal/tasks/machine_life.h"

namespace vmledger::tasks {

using life_internal::UpdateFor;

LifeWrites RemovalStep(const KnownMachine& known, const ReportedMachine& now, const LifeEvent& event) {
  if (now) return WritesOf(LifeOutcome::kStillPresent);
  if (!known) return WritesOf(LifeOutcome::kUnknown);
  if (known->DeletionTime.Valid) return WritesOf(LifeOutcome::kAlreadyRemoved);
  LifeWrites writes = WritesOf(LifeOutcome::kRemoved);
  writes.update = UpdateFor(event, "remove");
  writes.retire = event.time;
  return writes;
}

}  // namespace vmledger::tasks
