// rename: the name vCenter reports now, which may be newer than the event's.
#include "internal/tasks/life_values.h"
#include "internal/tasks/machine_life.h"

namespace vmledger::tasks {

using life_internal::Text;
using life_internal::UpdateFor;
using life_internal::NoteChange;
using life_internal::UpdatedOrUnchanged;

LifeWrites RenameStep(const db::queries::Inventory& known, const ReportedMachine& now, const LifeEvent& event) {

  const std::string& name = now ? now->name : event.new_name.String;
  // When vCenter has the machine but gives an empty name, the event's new name is not tried
  // instead; the step ends unchanged, as it does when vCenter has forgotten the machine and the
  // event carries no name.
  if (name.empty()) return WritesOf(LifeOutcome::kUnchanged);

  const db::queries::InventoryCurrent before = CurrentOf(known);
  // Starts as a full copy, so only Name can differ from the known values.
  db::queries::InventoryCurrent after = before;
  after.Name = name;

  std::string changes;
  NoteChange(changes, "name", Text(before.Name), Text(after.Name));

  db::queries::CreateUpdateParams update = UpdateFor(event, "rename");
  update.NewName = Text(after.Name);
  return UpdatedOrUnchanged(std::move(update), after, std::move(changes));
}

}  // namespace vmledger::tasks
