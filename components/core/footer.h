#pragma once
// The page footer with its attribution notice.

#include "components/core/component.h"

namespace vmledger::components::core {

// Renders "<footer ...>...</footer>".
Component Footer();

}  // namespace vmledger::components::core
