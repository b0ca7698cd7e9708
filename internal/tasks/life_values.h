#pragma once
// Shared by the life steps: nullable values from what vCenter reports, and the text that names a
// changed value in a step's log line.

#include <string>
#include <string_view>

#include "db/queries/nullable.h"
#include "internal/tasks/machine_life.h"

namespace vmledger::tasks::life_internal {

// A text vCenter gave, absent when empty.
db::queries::NullableString Text(const std::string& value);
// A figure vCenter gave, absent when not above 0 (as the creation's record has it).
db::queries::NullableInt64 Figure(std::int64_t value);
db::queries::NullableFloat64 Disk(double value);

// The update row every step starts from: the event's time, key and id.
db::queries::CreateUpdateParams UpdateFor(const LifeEvent& event, std::string_view type);

// Appends "name old -> new" to `changes` (", " between entries) when `before` and `after` differ;
// returns whether they do.
bool NoteChange(std::string& changes, std::string_view name, const db::queries::NullableString& before,
                const db::queries::NullableString& after);
bool NoteChange(std::string& changes, std::string_view name, const db::queries::NullableInt64& before,
                const db::queries::NullableInt64& after);
bool NoteChange(std::string& changes, std::string_view name, const db::queries::NullableFloat64& before,
                const db::queries::NullableFloat64& after);

// The writes of a machine the ledger has no row for: adopted when vCenter has it, else nothing.
LifeWrites AdoptOrNothing(const ReportedMachine& now, const LifeEvent& event);

// The writes that apply `current` (and `update`, filled by the caller) when `changes` is not empty.
LifeWrites UpdatedOrUnchanged(db::queries::CreateUpdateParams update, const db::queries::InventoryCurrent& current,
                              std::string changes);

}  // namespace vmledger::tasks::life_internal
