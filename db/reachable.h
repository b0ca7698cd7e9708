#pragma once
// Whether the database file can still be reached at its path, as a restart would need it: the
// service's own connection keeps its open descriptors when the file's directory becomes
// unreadable or the file is removed, so only a fresh look at the path tells.

#include <string_view>

#include "platform/error/error.h"

namespace vmledger::db {

// Opens a separate read-only connection to `path` (never creating it), reads the schema
// table, and closes it. None when that worked; otherwise the engine's error. Costs about one
// file open; thread-safe.
platform::Error CheckReachable(std::string_view path);

}  // namespace vmledger::db
