/*
 * Turns the setting's text into a mode or an error without trimming it, so "record" followed by a
 * space is refused, not read as simulate.
 */
#include "internal/tasks/inventory_mode.h"

#include <string>

namespace vmledger::tasks {

platform::Result<InventoryMode> ParseInventoryMode(std::string_view value) {
  if (value.empty() || value == "simulate") return InventoryMode::kSimulate;
  if (value == "record") return InventoryMode::kRecord;
  return platform::Error::New(std::string(kInventoryModeVariable) + " is \"" + std::string(value) +
                              "\"; allowed values: " + std::string(kInventoryModeValues));
}

}  // namespace vmledger::tasks
