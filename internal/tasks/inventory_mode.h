#pragma once
// What the periodic check does with a machine it found, as INVENTORY_MODE sets it.

#include <string_view>

#include "platform/error/error.h"

namespace vmledger::tasks {

enum class InventoryMode {
  kSimulate,  // log the record it would store; store nothing, mark nothing
  kRecord,    // store the record and mark the event processed
};

// The variable's name, and the values it takes, as the error text and the start-up line name them.
inline constexpr std::string_view kInventoryModeVariable = "INVENTORY_MODE";
inline constexpr std::string_view kInventoryModeValues = "simulate, record";

// "simulate" or an empty value (unset) gives kSimulate, "record" kRecord; any other text, case
// included, is an error naming the variable, the value and the allowed values.
platform::Result<InventoryMode> ParseInventoryMode(std::string_view value);

}  // namespace vmledger::tasks
