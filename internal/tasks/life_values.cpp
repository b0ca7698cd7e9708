/*
 * Holds the pieces the life steps share: turning raw values into nullable ones, describing
 * differences, and packing the resulting writes. A step notes each value's change into one string,
 * and that string decides whether anything is written. An empty one leads to an unchanged outcome
 * without an update row.
 */
#include "internal/tasks/life_values.h"

#include <charconv>
#include <utility>

namespace vmledger::tasks::life_internal {
namespace {

using db::queries::NullableFloat64;
using db::queries::NullableInt64;
using db::queries::NullableString;

std::string Shown(const NullableString& v) { return v.Valid ? "\"" + v.String + "\"" : "none"; }
std::string Shown(const NullableInt64& v) { return v.Valid ? std::to_string(v.Int64) : "none"; }
std::string Shown(const NullableFloat64& v) {
  if (!v.Valid) return "none";
  char buffer[32];
  // Writes the shortest text that reads back as the same number, 40 as "40" and 1.5 as "1.5". It
  // adds no terminator, so the string is built up to `end`.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v.Float64);
  return ec == std::errc() ? std::string(buffer, end) : "?";
}

template <typename Nullable>
bool Note(std::string& changes, std::string_view name, const Nullable& before, const Nullable& after) {
  // Two absent values count as equal even if the figures behind their flags differ, such as 0 and
  // -1.
  if (before == after || (!before.Valid && !after.Valid)) return false;
  if (!changes.empty()) changes += ", ";
  // Two entries read like: vcpus 2 -> 4, pool "a" -> none.
  changes.append(name).append(" ").append(Shown(before)).append(" -> ").append(Shown(after));
  return true;
}

}  // namespace

NullableString Text(const std::string& value) { return {value, !value.empty()}; }
NullableInt64 Figure(std::int64_t value) { return {value, value > 0}; }
NullableFloat64 Disk(double value) { return {value, value > 0}; }

// The row's InventoryId is left unset here; ApplyLifeWrites fills it in, as an adopted row has no
// id yet.
db::queries::CreateUpdateParams UpdateFor(const LifeEvent& event, std::string_view type) {
  db::queries::CreateUpdateParams update;
  update.UpdateTime = {event.time, true};
  update.UpdateType = std::string(type);
  update.EventKey = event.key;
  update.EventId = event.cloud_id;
  return update;
}

bool NoteChange(std::string& changes, std::string_view name, const NullableString& before,
                const NullableString& after) {
  return Note(changes, name, before, after);
}
bool NoteChange(std::string& changes, std::string_view name, const NullableInt64& before,
                const NullableInt64& after) {
  return Note(changes, name, before, after);
}
bool NoteChange(std::string& changes, std::string_view name, const NullableFloat64& before,
                const NullableFloat64& after) {
  return Note(changes, name, before, after);
}

LifeWrites AdoptOrNothing(const ReportedMachine& now, const LifeEvent& event) {
  if (!now) return WritesOf(LifeOutcome::kUnknown);
  LifeWrites writes = WritesOf(LifeOutcome::kAdopted);
  // No update row goes with it: the new row already holds what vCenter reports now.
  writes.adopt = AdoptedRecord(*now, event);
  return writes;
}

LifeWrites UpdatedOrUnchanged(db::queries::CreateUpdateParams update, const db::queries::InventoryCurrent& current,
                              std::string changes) {
  // The text is the only test, so a caller that alters `current` without a NoteChange for that
  // value would have the alteration dropped.
  if (changes.empty()) return WritesOf(LifeOutcome::kUnchanged);
  LifeWrites writes = WritesOf(LifeOutcome::kUpdated);
  writes.update = std::move(update);
  writes.current = current;
  writes.changes = std::move(changes);
  return writes;
}

}  // namespace vmledger::tasks::life_internal
